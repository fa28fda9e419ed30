// IUnknown, the root of every COM-style interface of the client header, and its identifier.
#pragma once

#include "zel/win_types.h"

// The destructor is protected and not virtual: objects are destroyed through Release only, and
// the vtable holds exactly the three slots.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
