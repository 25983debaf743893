// reportgen.hpp: the report generator's pieces, for the run and the tests. Everything here
// runs on the run's strand. Include from .cpp files only.
#pragma once

#include <deque>
#include <set>

#include "peer/netreport/internal.hpp"

namespace yw::peer::netreport {

struct GenInputs {
  boost::asio::any_io_executor executor;  // the run's strand
  std::optional<Report> last;
  RelayMap relay_map;
  std::set<ProbeKind> enabled;
  bool captive_portal = false;
  IfStateDetails if_state;
  CancelToken cancel;
  ProbeContext context;
};

// The channel from the generator to the run: 32 messages; the sender waits for room.
struct Mailbox {
  static constexpr std::size_t kCapacity = 32;
  std::deque<ProbeFinished> queue;
  bool closed = false;
  bool reader_gone = false;
  std::shared_ptr<StrandWake> reader;
  std::shared_ptr<StrandWake> writable;
  Task<void> send(ProbeFinished message);
  std::optional<ProbeFinished> try_receive();
  void close();
};

// Dropping it aborts the generator: no message is taken from it afterwards.
struct GeneratorHandle {
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<boost::asio::cancellation_signal> signal;
  void abort();
  GeneratorHandle() = default;
  GeneratorHandle(GeneratorHandle&&) = default;
  GeneratorHandle& operator=(GeneratorHandle&&) = default;
  ~GeneratorHandle() { abort(); }
};

ProbePlan plan_for(const GenInputs& in);
// The plan's probe tasks into `set`; the token ends them all.
CancelToken spawn_probes(const GenInputs& in, TaskSet<ProbeFinished>& set);
// The captive-portal task into `set` when the switch is on and there is no last report.
CancelToken spawn_captive_portal_task(const GenInputs& in, TaskSet<ProbeFinished>& set);
Task<void> reportgen_actor(GenInputs in, std::shared_ptr<Mailbox> out);
// Starts the actor on `in.executor`; `reader` is woken for each message and at the end.
GeneratorHandle spawn_actor(GenInputs in, std::shared_ptr<StrandWake> reader);

}  // namespace yw::peer::netreport
