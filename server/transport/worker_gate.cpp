// The worker gate: of a pool of workers, only a few at a time wait for new work (a connection
// to accept, a kept-alive connection's next request). A worker that finishes goes back to
// that wait and, while the load lasts, finds the next piece of work there without sleeping;
// the other workers rest. A worker about to wait inside a request (a slow client, a full send
// buffer) while nobody waits for new work calls one resting worker up, so new work never
// lacks a taker. Under load no thread is woken for each piece of work, and no lock is taken.
#include "server/transport/transport.h"

namespace {

thread_local WorkerGate* t_gate = nullptr;

}  // namespace

void set_thread_gate(WorkerGate* gate) {
  t_gate = gate;
}

bool gate_enter(WorkerGate* gate) {
  int watching = gate->watching.load();
  while (watching < gate->wanted) {
    if (gate->watching.compare_exchange_weak(watching, watching + 1)) return true;
  }
  std::unique_lock<std::mutex> hold(gate->mutex);
  // Counted as resting before looking at the watchers again: a watcher that leaves from now on
  // sees this worker when it is about to wait, and one that left before is seen here.
  gate->resting.fetch_add(1);
  bool entered = false;
  for (;;) {
    if (gate->ending) break;
    if (gate->calls > 0) {
      gate->calls--;
      gate->watching.fetch_add(1);
      entered = true;
      break;
    }
    watching = gate->watching.load();
    if (watching < gate->wanted && gate->watching.compare_exchange_strong(watching, watching + 1)) {
      entered = true;
      break;
    }
    gate->changed.wait(hold);
  }
  gate->resting.fetch_sub(1);
  return entered;
}

void gate_leave(WorkerGate* gate) {
  gate->watching.fetch_sub(1);
}

void gate_end(WorkerGate* gate) {
  std::lock_guard<std::mutex> hold(gate->mutex);
  gate->ending = true;
  gate->changed.notify_all();
}

bool gate_wants_taker() {
  WorkerGate* gate = t_gate;
  return gate != nullptr && gate->watching.load() == 0 && gate->resting.load() > 0;
}

void gate_call_taker() {
  WorkerGate* gate = t_gate;
  if (gate == nullptr) return;
  std::lock_guard<std::mutex> hold(gate->mutex);
  if (gate->calls < gate->resting.load()) {
    gate->calls++;
    gate->changed.notify_one();
  }
}
