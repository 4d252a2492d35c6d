// Items per second through one channel between a writing and a reading thread.
#include "qon/channel.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <thread>

namespace {

using Item = std::shared_ptr<int>;

// Each iteration builds a new channel and a new writer thread, so thread start and join are part
// of the time; the writer puts perRound copies of one item and then closes the channel.
void ChannelBetweenTwoThreads(benchmark::State& state)
{
    const std::int64_t perRound = state.range(0);
    const Item item = std::make_shared<int>(1);
    for (auto _ : state) {
        qon::Channel<Item> channel(2048);
        std::thread writer([&] {
            for (std::int64_t i = 0; i < perRound; ++i)
                channel.put(item);
            channel.close(true);
        });
        Item taken;
        std::int64_t received = 0;
        // The only way out of this loop is a qon::pc_exception from take, which the catch swallows
        // to end the reading.
        try {
            for (;;) {
                channel.take(taken, nullptr);
                ++received;
            }
        } catch (const qon::pc_exception&) {
        }
        writer.join();
        benchmark::DoNotOptimize(received);
    }
    state.SetItemsProcessed(state.iterations() * perRound);
}
BENCHMARK(ChannelBetweenTwoThreads)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
