// Hot paths of the foundation: the log call, publish, and sharing a buffer handle.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "EventBus.h"
#include "Log.h"
#include "LogFile.h"
#include "SafePointer.h"

namespace {

// Times the logger, the event bus and the buffer handle one operation at a time. Each benchmark
// sets up the process-wide logger or bus before its timed loop and removes its files and
// subscriptions after it, so neither step enters the measured time.
struct BenchEvent : Event {};
struct Sink {
    int onEvent(Event&) {
        // Tells the compiler that memory may have changed, so the otherwise empty handler is not
        // optimised away.
        benchmark::ClobberMemory();
        return 0;
    }
};

void BM_LogBelowThreshold(benchmark::State& state) {
    Log::setLevel(5);
    Log::setOutputs(0);
    for (auto _ : state) Log::print("bench", 1, "fn", LOG_DEBUG, "not emitted %d\n", 1);
}
BENCHMARK(BM_LogBelowThreshold);

void BM_LogEmittedNoOutput(benchmark::State& state) {
    Log::setLevel(5);
    Log::setFlags(71);
    Log::setOutputs(0);
    for (auto _ : state) Log::print("bench", 1, "fn", LOG_WARN, "emitted line %d\n", 1);
}
BENCHMARK(BM_LogEmittedNoOutput);

void BM_LogToFile(benchmark::State& state) {
    char dir[] = "/tmp/logbench.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    std::string base = std::string(dir) + "/bench.log";
    Log::setLevel(5);
    Log::setFlags(71);
    Log::setOutputs(0);
    LogFile::getInstance()->open(base, 1 << 20, 2);
    for (auto _ : state) Log::print("bench", 1, "fn", LOG_WARN, "a line to the file %d\n", 1);
    std::string path = LogFile::getInstance()->currentPath();
    LogFile::getInstance()->close();
    // rmdir removes only an empty directory, so the log file has to go first.
    unlink(path.c_str());
    rmdir(dir);
}
BENCHMARK(BM_LogToFile);

void BM_PublishThreeSubscribers(benchmark::State& state) {
    Sink a, b, c;
    auto* bus = EventBus<BenchEvent>::getInstance();
    bus->subscribe(&a, &Sink::onEvent);
    bus->subscribe(&b, &Sink::onEvent);
    bus->subscribe(&c, &Sink::onEvent);
    BenchEvent e;
    for (auto _ : state) bus->publish(e);
    // The sinks are locals and the library may call this function several times with growing
    // iteration counts, so each call takes its own sinks off the shared bus.
    bus->unsubscribe(&a, &Sink::onEvent);
    bus->unsubscribe(&b, &Sink::onEvent);
    bus->unsubscribe(&c, &Sink::onEvent);
}
BENCHMARK(BM_PublishThreeSubscribers);

void BM_SafePointerCopyRelease(benchmark::State& state) {
    // Outlives the loop, so each pass times only a copy and its destruction, not the malloc.
    SafePointer_C<char> owner(static_cast<char*>(malloc(4096)));
    for (auto _ : state) {
        SafePointer_C<char> copy(owner);
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_SafePointerCopyRelease);

}  // namespace
