// The LISTEN connection of a PostgreSQL store, used by the store's monitor thread: Wait returns
// as soon as a recorder anywhere announces new samples (its NOTIFY), when the period is over, or
// at Interrupt; Check tells whether the connection stands and, after a loss, connects again and
// LISTENs again at the pace of a backoff.
#pragma once

#include <memory>
#include <string>

#include "dbi/mutex.h"
#include "dbi/postgres/pg_backoff.h"
#include "dbi/postgres/pg_connection.h"
#include "dbi/store_backend.h"

namespace Zel::DBI::Postgres {

// How often a waiting listener looks for notifications that arrived. libpq gives no wait of its
// own, and the library waits on sockets nowhere else, so it looks at this pace.
inline constexpr int kListenerPollMs = 2;

class Listener final : public ChangeSignal {
 public:
  // Connects and LISTENs on `channel` (our own name, made of numbers and letters only).
  static Status Open(std::shared_ptr<const ConnectionParameters> parameters, std::string channel,
                     std::unique_ptr<Listener>* listener);

  Listener(std::shared_ptr<const ConnectionParameters> parameters, std::string channel,
           std::unique_ptr<Connection> connection);

  // Monitor thread.
  void Wait(Clock& clock, Clock::TimePoint deadline) override;
  // Any thread.
  void Interrupt() override;
  // Monitor thread: ok while the connection stands; the loss when it finds the connection lost;
  // after that, the failure of the last attempt to connect again.
  Status Check();

 private:
  Status Connect();
  // Takes the notifications that arrived; true when there was one.
  bool TakeNotifications();

  const std::shared_ptr<const ConnectionParameters> parameters_;
  const std::string channel_;
  std::unique_ptr<Connection> connection_;  // monitor thread only; null while lost
  Backoff backoff_;                         // monitor thread only
  Status lastFailure_;                      // monitor thread only

  Mutex mutex_;
  CondVar wake_;
  bool interrupted_ ZEL_GUARDED_BY(mutex_) = false;
};

}  // namespace Zel::DBI::Postgres
