// The server's list of open connections and sessions, and its session caps.
#include <vector>

#include "tools/serve/server_context.h"

namespace ZelServe {

uint64_t OpenList::Add(std::weak_ptr<Closable> item) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = next_++;
  items_.emplace(id, std::move(item));
  return id;
}

void OpenList::Remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.erase(id);
}

bool OpenList::TakeSession(const std::string& client, size_t maxTotal, size_t maxPerClient) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t& mine = sessionsByClient_[client];
  if (sessions_ >= maxTotal || mine >= maxPerClient) {
    if (mine == 0) sessionsByClient_.erase(client);
    return false;
  }
  ++mine;
  ++sessions_;
  return true;
}

void OpenList::GiveSession(const std::string& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = sessionsByClient_.find(client);
  if (found == sessionsByClient_.end()) return;
  if (--found->second == 0) sessionsByClient_.erase(found);
  --sessions_;
}

void OpenList::CloseAll() {
  std::vector<std::shared_ptr<Closable>> items;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, item] : items_) {
      if (auto held = item.lock()) items.push_back(std::move(held));
    }
  }
  for (const auto& item : items) item->CloseFromServer();
}

size_t OpenList::open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

size_t OpenList::sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_;
}

}  // namespace ZelServe
