// A client program built with include/ alone on its include path: it loads the component with
// dlopen, makes a streamer through the factory, registers a callback object of its own and
// drives the streamer through the interface's slots, as an outside program would.
#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "zel/media_streamer.h"
// Beside this file, and like it built from the client header alone.
#include "test_counted_object.h"

namespace {

using Factory = int32_t (*)(Zel::IZelMediaStreamer**, uint64_t, int64_t);

Factory LoadFactory() {
  void* library = dlopen(ZEL_MEDIA_STREAM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  return reinterpret_cast<Factory>(dlsym(library, "CreateZelMediaStreamerObject"));
}

// The client's callback: counts its references and the statuses it is given.
class Client final : public Zel::Testing::CountedCallback {
 public:
  Client() { AddRef(); }  // the client's own reference

  HRESULT OnFrame(int64_t, const SampleHeader*, const PictureInfo*, const uint8_t*, uint32_t,
                  const Zel::DeliveryInfo*) override {
    return S_OK;
  }
  HRESULT OnStatus(uint32_t) override {
    ++statuses_;
    return S_OK;
  }

 private:
  std::atomic<int> statuses_{0};
};

TEST(ClientProgram, MakesAndDrivesAStreamerThroughTheHeaderAlone) {
  const Factory create = LoadFactory();
  ASSERT_NE(create, nullptr) << dlerror();
  Zel::IZelMediaStreamer* streamer = nullptr;
  ASSERT_EQ(create(&streamer, 0, 1), S_OK);
  ASSERT_NE(streamer, nullptr);

  void* asked = nullptr;
  EXPECT_EQ(streamer->QueryInterface(Zel::IID_IZelMediaStreamer, &asked), S_OK);
  EXPECT_EQ(asked, static_cast<void*>(streamer));
  streamer->Release();
  EXPECT_EQ(streamer->QueryInterface(IID_IZelMediaStreamerCallback, &asked), E_NOINTERFACE);
  EXPECT_EQ(asked, nullptr);

  Zel::ClientData data{};
  std::memcpy(data.data, "client's bytes", 15);
  data.value = 2.5;
  streamer->SetClientData(&data);
  Zel::ClientData read{};
  streamer->GetClientData(&read);
  EXPECT_EQ(std::memcmp(read.data, data.data, sizeof(data.data)), 0);
  EXPECT_EQ(read.value, 2.5);

  Client client;
  streamer->SetCallback(&client);
  EXPECT_GT(client.references(), 1u);
  streamer->Stop();
  streamer->Release();
  // The streamer gave back every reference it took on the client's object.
  EXPECT_EQ(client.references(), 1u);
}

}  // namespace
