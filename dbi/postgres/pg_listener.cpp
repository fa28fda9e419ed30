// Waiting for the store's notifications and keeping the LISTEN connection up.
#include "dbi/postgres/pg_listener.h"

#include <algorithm>

namespace Zel::DBI::Postgres {

Status Listener::Open(std::shared_ptr<const ConnectionParameters> parameters, std::string channel,
                      std::unique_ptr<Listener>* listener) {
  auto made = std::make_unique<Listener>(std::move(parameters), std::move(channel), nullptr);
  ZEL_DBI_RETURN_IF_ERROR(made->Connect());
  *listener = std::move(made);
  return Status::Ok();
}

Listener::Listener(std::shared_ptr<const ConnectionParameters> parameters, std::string channel,
                   std::unique_ptr<Connection> connection)
    : parameters_(std::move(parameters)),
      channel_(std::move(channel)),
      connection_(std::move(connection)) {}

Status Listener::Connect() {
  std::unique_ptr<Connection> made;
  ZEL_DBI_RETURN_IF_ERROR(Connection::Open(parameters_, &made));
  const std::string listen = "LISTEN \"" + channel_ + "\"";
  ZEL_DBI_RETURN_IF_ERROR(made->Command(listen.c_str(), "listening for new samples of"));
  connection_ = std::move(made);
  return Status::Ok();
}

Status Listener::Check() {
  if (connection_ && !connection_->broken()) return Status::Ok();
  if (connection_) {
    // The loss is reported once before the next check connects again, so that the store's
    // connection state changes, and its watchers learn of it, however soon the server is back.
    lastFailure_ = connection_->Failure("listening for new samples of");
    connection_.reset();
    return lastFailure_;
  }
  const auto now = Backoff::Clock::now();
  if (!backoff_.Due(now)) return lastFailure_;
  lastFailure_ = Connect();
  if (lastFailure_.ok()) {
    backoff_.Succeeded();
  } else {
    backoff_.Failed(now);
  }
  return lastFailure_;
}

bool Listener::TakeNotifications() {
  if (!connection_ || connection_->broken()) return false;
  // A failed read marks the connection broken; Check finds it at the monitor's next poll.
  if (!PQconsumeInput(connection_->get())) return true;
  bool any = false;
  while (PGnotify* notice = PQnotifies(connection_->get())) {
    any = true;
    PQfreemem(notice);
  }
  return any;
}

void Listener::Wait(Clock& clock, Clock::TimePoint deadline) {
  while (true) {
    if (TakeNotifications()) return;
    MutexLock lock(mutex_);
    const Clock::Duration left = deadline - clock.Now();
    if (interrupted_ || left <= Clock::Duration::zero()) return;
    // The socket is looked at in real time, whatever clock the deadline keeps to.
    const Clock::Duration sleep =
        std::min<Clock::Duration>(left, std::chrono::milliseconds(kListenerPollMs));
    wake_.WaitUntil(lock, std::chrono::steady_clock::now() + sleep);
  }
}

void Listener::Interrupt() {
  {
    MutexLock lock(mutex_);
    interrupted_ = true;
  }
  wake_.NotifyAll();
}

}  // namespace Zel::DBI::Postgres
