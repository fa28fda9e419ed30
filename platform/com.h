// COM basics beside IUnknown (include/zel/unknown.h): IMarshal, the identifiers COM defines,
// and the free-threaded marshaler that objects aggregate so that any thread of the process may
// call them directly.
#pragma once

#include "platform/export.h"
#include "zel/unknown.h"
#include "zel/win_types.h"

inline constexpr IID IID_IMarshal = {
    0x00000003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The class that unmarshals what the free-threaded marshaler writes.
inline constexpr CLSID CLSID_InProcFreeMarshaler = {
    0x0000033A, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Marshaling contexts and flags.
inline constexpr DWORD MSHCTX_LOCAL = 0;
inline constexpr DWORD MSHCTX_NOSHAREDMEM = 1;
inline constexpr DWORD MSHCTX_DIFFERENTMACHINE = 2;
inline constexpr DWORD MSHCTX_INPROC = 3;
inline constexpr DWORD MSHLFLAGS_NORMAL = 0;
inline constexpr DWORD MSHLFLAGS_TABLESTRONG = 1;
inline constexpr DWORD MSHLFLAGS_TABLEWEAK = 2;

// The in-process stand-in for the stream that marshaling writes to and reads from: a small
// buffer with a read position.
struct MarshalStream {
  BYTE data[64];   // the marshaled form
  DWORD size;      // bytes written to data
  DWORD position;  // next byte to read
};

// Marshaling of an interface pointer, slots in COM's order.
struct IMarshal : IUnknown {
  // The class that unmarshals the pointer (CLSID_InProcFreeMarshaler).
  virtual HRESULT GetUnmarshalClass(REFIID iid, void* object, DWORD destContext,
                                    void* destContextData, DWORD flags, CLSID* unmarshalClass) = 0;
  // The most bytes MarshalInterface writes.
  virtual HRESULT GetMarshalSizeMax(REFIID iid, void* object, DWORD destContext,
                                    void* destContextData, DWORD flags, DWORD* size) = 0;
  // Writes the interface iid of object (queried, so one reference travels with the data).
  virtual HRESULT MarshalInterface(MarshalStream* stream, REFIID iid, void* object,
                                   DWORD destContext, void* destContextData, DWORD flags) = 0;
  // Reads back an interface pointer and queries it for iid.
  virtual HRESULT UnmarshalInterface(MarshalStream* stream, REFIID iid, void** object) = 0;
  // Gives back the reference held by marshaled data that is never unmarshaled.
  virtual HRESULT ReleaseMarshalData(MarshalStream* stream) = 0;
  virtual HRESULT DisconnectObject(DWORD reserved) = 0;

 protected:
  ~IMarshal() = default;
};

extern "C" {
// Creates a free-threaded marshaler aggregated into outer (the controlling IUnknown; null makes
// the marshaler its own). *marshaler receives the inner, non-delegating IUnknown with one
// reference: it answers IID_IUnknown with itself and IID_IMarshal with its IMarshal, whose
// QueryInterface, AddRef and Release go to outer. Marshals in-process by pointer only.
// Returns S_OK, E_INVALIDARG (marshaler null) or E_OUTOFMEMORY.
ZEL_EXPORT HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler);
}
