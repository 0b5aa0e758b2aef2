// Round trips and events per second through the engine link with an echo
// engine, next to a Node.js parent doing the same relay (child_process + readline).
// Usage: engine_link_bench [round trips] [calls in flight] [events] [rounds]

#include "engine_link/commands.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace engine_link;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Measures the speed and CPU cost at which the engine link carries sequential calls, overlapping
// calls and events, beside a Node.js relay given the same counts. A temporary directory is laid
// out so that rpc_start finds the echo script, and one engine then serves all rounds. Coroutines
// on a small pool issue the calls, while the sink counts ticks and signals readiness from
// whichever thread emits. Each round refills the inputs, times three phases and then runs the
// relay; medians over the rounds are printed at the end.
class CountingSink : public EventSink {
public:
    bool emit(const std::string& name, const json&) override {
        if (name == "rpc:tick") {
            ticks.fetch_add(1, std::memory_order_relaxed);
        } else if (name == "rpc:ready") {
            std::lock_guard lock(mutex);
            ready = true;
            changed.notify_all();
        }
        return true;
    }
    void wait_ready() {
        std::unique_lock lock(mutex);
        // The predicate makes the order irrelevant: if the ready event came before this call, the
        // wait returns at once instead of missing the notification.
        changed.wait(lock, [&] { return ready; });
    }

    std::atomic<std::uint64_t> ticks{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
};

// CPU time (user + system) of this process so far, in microseconds.
double cpu_micros() {
    // RUSAGE_SELF covers all threads of this process, the link's I/O thread included, but not the
    // engine, which is a child process.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// The first three are rates per second, the _cpu ones microseconds of parent CPU per call or
// event. The relay's figures fill this by position, so the field order matters.
struct Figures {
    double sequential = 0, pipelined = 0, events = 0;
    double sequential_cpu = 0, pipelined_cpu = 0, events_cpu = 0;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void check(const CommandResult& result, const char* what) {
    if (!result.ok()) {
        std::cerr << what << " failed: " << result.error() << "\n";
        std::exit(1);
    }
}

// Each call takes its own params, built before the clock starts: the host
// moves the page's parsed params into rpc_call, so building them is not the link's work.
asio::awaitable<void> call_in_turn(RpcState& state, std::vector<json>& inputs, std::atomic<long>& remaining) {
    // fetch_sub returns the old value, so each coroutine sharing the counter claims a different
    // index: from 3 the claims are 2, 1, 0. Finished workers leave the counter at or below zero,
    // so it must be set again before the next phase.
    for (long left; (left = remaining.fetch_sub(1)) > 0;) {
        check(co_await rpc_call(state, "echo", std::move(inputs[static_cast<std::size_t>(left - 1)])), "echo");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long round_trips = argc > 1 ? std::atol(argv[1]) : 20000;
    const int in_flight = argc > 2 ? std::atoi(argv[2]) : 64;
    const long event_count = argc > 3 ? std::atol(argv[3]) : 200000;
    // At least one round, since the median needs a value to pick.
    const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;

    // Without this, writing to an engine that has ended would kill the process by signal instead
    // of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    // The engine is looked for at <cwd>/../../src/cli.mjs.
    std::string pattern = (fs::temp_directory_path() / "engine_link_bench.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the string holds the real path only after this
    // call.
    if (!::mkdtemp(pattern.data())) return 1;
    const fs::path root = pattern;
    fs::create_directories(root / "src");
    fs::create_directories(root / "a" / "b");
    fs::copy_file(ECHO_ENGINE_SCRIPT, root / "src" / "cli.mjs");
    // From root/a/b, the link's ../../src/cli.mjs resolves to the script just copied to root/src.
    // This must come before rpc_start, which reads the working directory.
    fs::current_path(root / "a" / "b");

    asio::thread_pool pool(2);
    RpcState state;
    auto sink = std::make_shared<CountingSink>();
    check(asio::co_spawn(pool, rpc_start(state, sink), asio::use_future).get(), "rpc_start");
    // Waiting for the engine's ready event keeps its startup out of the first round's times.
    sink->wait_ready();

    const json params = {{"id", "dkb-giro"}, {"field", "label"}, {"value", "Girokonto"}};
    const std::string relay_command = std::string("node '") + NODE_RELAY_SCRIPT + "' '" +
                                      (root / "src" / "cli.mjs").string() + "' " + std::to_string(round_trips) + " " +
                                      std::to_string(in_flight) + " " + std::to_string(event_count);

    // Rounds of the link's three figures, each followed by the Node.js relay's,
    // so both meet the same load on a shared machine; medians are reported.
    std::vector<Figures> link_rounds, relay_rounds;
    for (int round = 0; round < rounds; ++round) {
        Figures link;
        std::vector<json> inputs(static_cast<std::size_t>(round_trips), params);
        auto start = Clock::now();
        double cpu_start = cpu_micros();
        std::atomic<long> remaining{round_trips};
        // The coroutine holds inputs and remaining by reference; get() blocks until it is done, so
        // both outlive it.
        asio::co_spawn(pool, call_in_turn(state, inputs, remaining), asio::use_future).get();
        link.sequential = round_trips / seconds_since(start);
        link.sequential_cpu = (cpu_micros() - cpu_start) / round_trips;

        // The sequential pass moved every element out, so the vector is filled again, still before
        // the clock starts.
        inputs.assign(static_cast<std::size_t>(round_trips), params);
        start = Clock::now();
        cpu_start = cpu_micros();
        remaining = round_trips;
        std::vector<std::future<void>> workers;
        for (int i = 0; i < in_flight; ++i) {
            workers.push_back(asio::co_spawn(pool, call_in_turn(state, inputs, remaining), asio::use_future));
        }
        // Every worker must finish before the clock is read and before the locals they refer to go
        // away.
        for (auto& worker : workers) worker.get();
        link.pipelined = round_trips / seconds_since(start);
        link.pipelined_cpu = (cpu_micros() - cpu_start) / round_trips;

        // The count runs on across rounds unless cleared, and the check below compares it with one
        // round's events.
        sink->ticks = 0;
        start = Clock::now();
        cpu_start = cpu_micros();
        auto reply = asio::co_spawn(pool, rpc_call(state, "events", {{"count", event_count}}), asio::use_future).get();
        check(reply, "events");
        // The reader emits in line order, so every event is out before the reply.
        if (sink->ticks != static_cast<std::uint64_t>(event_count)) {
            std::cerr << "lost events: " << sink->ticks << " of " << event_count << "\n";
            return 1;
        }
        link.events = event_count / seconds_since(start);
        link.events_cpu = (cpu_micros() - cpu_start) / event_count;
        link_rounds.push_back(link);

        std::string output;
        if (FILE* relay = ::popen(relay_command.c_str(), "r")) {
            char buffer[4096];
            while (std::fgets(buffer, sizeof buffer, relay)) output += buffer;
            ::pclose(relay);
        }
        // Parsing without exceptions turns empty or malformed output into a discarded value, which
        // also covers a popen that failed.
        json node = json::parse(output, nullptr, false);
        if (node.is_discarded()) {
            std::cerr << "the Node.js relay failed: " << output << "\n";
            return 1;
        }
        relay_rounds.push_back(Figures{node["sequential"].get<double>(), node["pipelined"].get<double>(),
                                       node["events"].get<double>(), node["sequentialCpu"].get<double>(),
                                       node["pipelinedCpu"].get<double>(), node["eventsCpu"].get<double>()});
    }

    {
        // Releasing the client lets the link's writer end and close the engine's input, which is
        // how the engine learns to stop.
        std::lock_guard lock(state.mutex);
        state.client.reset();
    }
    pool.join();
    // The working directory still lies inside root, so the process steps out before deleting it.
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root);

    // Sorts a copy, leaving the rounds in their order so that row can still pair them by index. An
    // even count averages the middle two: 1, 2, 3, 10 gives 2.5.
    auto median = [](const std::vector<Figures>& all, double Figures::*field) {
        std::vector<double> values;
        for (const auto& figures : all) values.push_back(figures.*field);
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    // The ratio column divides the two medians, while the range comes from link and relay of the
    // same round. A rate ratio above 1 means the link is faster; a CPU ratio below 1 means it is
    // cheaper.
    auto row = [&](const char* what, double Figures::*rate, double Figures::*cpu) {
        const double link = median(link_rounds, rate), relay = median(relay_rounds, rate);
        const double link_cpu = median(link_rounds, cpu), relay_cpu = median(relay_rounds, cpu);
        double lowest = 1e300, highest = 0;
        for (std::size_t i = 0; i < link_rounds.size(); ++i) {
            const double ratio = link_rounds[i].*rate / relay_rounds[i].*rate;
            lowest = std::min(lowest, ratio);
            highest = std::max(highest, ratio);
        }
        std::printf("%-28s %12.0f %12.0f %7.2f %6.2f-%-6.2f %9.2f %9.2f %7.2f\n", what, link, relay, link / relay,
                    lowest, highest, link_cpu, relay_cpu, link_cpu / relay_cpu);
    };
    std::printf("round trips %ld, in flight %d, events %ld; medians of %d rounds\n", round_trips, in_flight,
                event_count, rounds);
    std::printf("%-28s %12s %12s %7s %13s   %27s\n", "", "per second", "", "", "", "parent CPU us each");
    std::printf("%-28s %12s %12s %7s %13s %9s %9s %7s\n", "", "engine_link", "Node relay", "ratio", "round ratios",
                "link", "Node", "ratio");
    row("round trips, one at a time", &Figures::sequential, &Figures::sequential_cpu);
    row("round trips, pipelined", &Figures::pipelined, &Figures::pipelined_cpu);
    row("events", &Figures::events, &Figures::events_cpu);
    return 0;
}
