// What a server is told when it is made: where to listen, what to serve, and its limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ZelServe {

struct ServeSettings {
  std::string store;                  // the store's connection text or file path
  std::string address = "127.0.0.1";  // the address to listen on
  uint16_t port = 8080;               // 0: any free port (tests)
  std::string token;                  // the access token; empty: none asked for
  std::string webDir;                 // static files; empty: none served
  size_t maxSessions = 256;           // viewer sessions of the whole server
  size_t maxSessionsPerClient = 64;   // viewer sessions of one client address
  size_t maxExports = 4;              // exports and time-lapses at once
  unsigned ioThreads = 4;             // network loops, one thread each
  unsigned workThreads = 8;           // threads for store reads, peeks and exports
};

// Limits on what a client sends.
inline constexpr uint32_t kMaxHeaderBytes = 8 * 1024;
inline constexpr uint32_t kMaxBodyBytes = 4 * 1024;
inline constexpr uint32_t kMaxCommandBytes = 16 * 1024;
inline constexpr size_t kMaxKeyFrames = 10000;

}  // namespace ZelServe
