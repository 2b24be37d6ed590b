// What one wait for a stream came to, the same four ways for every stream the
// manager reads or writes: a child's output pipes and the sockets of the
// connections, the probe and the event command; and what an append to the
// log file came to (Data or Error only).
#pragma once
#include <cstddef>

#include "platform/status.h"

namespace garrowin::platform {

enum class IoOutcome {
  Data,      // `bytes` were read or sent (a read brings at least one); a connect: it is made;
             // an append: all of its bytes went in
  Ended,     // the stream is over: the peer ended its side, reset or refused the
             // connection, or the socket was shut down; a child's pipe once the
             // child has exited and nothing more is waiting
  TimedOut,  // the deadline or time limit passed first; the wait may be taken up again
  Error,     // the system failed the wait, the read or the write: `error` says how; an
             // append's `bytes` are those that went in before the failure
  Held,      // a child's pipe only: held between two reads for a new image of the
             // manager (OutputStream::park, Process::hold)
};

struct IoResult {
  IoOutcome outcome = IoOutcome::Ended;
  std::size_t bytes = 0;
  Status error = {};  // not ok only with IoOutcome::Error
};

}  // namespace garrowin::platform
