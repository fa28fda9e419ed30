// Test support of the server's tests: a store recorded by the zelstream program from its
// generated clips, a server on a loopback port over it, and checks of what a session sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/serve/server.h"
#include "tools/serve/session_protocol.h"
#include "tools/serve/viewer_client.h"
#include "tools/zelstream/program_runner.h"

namespace ZelServe::Testing {

using Json = nlohmann::json;

// Every recording of the test store starts here.
inline constexpr const char* kStart = "2024-05-01T12:00:00Z";

// One binary message of a session, read.
struct Received {
  MessageHeader header;
  std::string payload;
};

// Messages of a session up to a condition: pictures and JSON texts in arrival order.
struct SessionLog {
  std::vector<Received> pictures;
  std::vector<Json> texts;
  bool HasStatus(const std::string& status) const;
};

// Reads from `session` until `done` says so or `wait` passes without a message.
template <typename Done>
SessionLog ReadUntil(Client::Session& session, Done done,
                     std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  SessionLog log;
  while (!done(log)) {
    std::optional<Client::Message> message = session.Receive(wait);
    if (!message) break;
    if (message->binary) {
      const std::optional<MessageHeader> header = DecodeHeader(message->bytes);
      if (!header) {
        ADD_FAILURE() << "a binary message without a valid header";
        continue;
      }
      log.pictures.push_back(Received{*header, message->bytes.substr(kHeaderSize)});
    } else {
      log.texts.push_back(Json::parse(message->bytes, nullptr, false));
    }
  }
  return log;
}

// The size a JPEG decodes at through the media processor; none when it does not decode.
std::optional<std::pair<uint32_t, uint32_t>> DecodedJpegSize(const std::string& jpeg);

// The epoch milliseconds of an ISO text.
int64_t EpochOf(const std::string& iso);

}  // namespace ZelServe::Testing
