#include "core/parallel.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "core/compute_control.hpp"

namespace orbiquant {
namespace {

TEST(StaticBlock, SplitRule) {
    struct Row {
        std::int64_t n;
        int threads;
        std::vector<std::int64_t> sizes;
    };
    const std::vector<Row> table = {
        {10, 4, {3, 3, 2, 2}}, {0, 3, {0, 0, 0}},     {2, 5, {1, 1, 0, 0, 0}},
        {7, 1, {7}},           {12, 4, {3, 3, 3, 3}}, {13, 4, {4, 3, 3, 3}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(::testing::Message() << "n " << row.n << " threads " << row.threads);
        std::int64_t next = 0;
        for (int t = 0; t < row.threads; ++t) {
            const BlockRange block = static_block(row.n, t, row.threads);
            EXPECT_EQ(block.begin, next);
            EXPECT_EQ(block.end - block.begin, row.sizes[static_cast<std::size_t>(t)]);
            next = block.end;
        }
        EXPECT_EQ(next, row.n);
    }
}

TEST(StaticBlock, BlocksAreContiguousAndBalanced) {
    const std::int64_t big = std::int64_t(1) << 40;
    for (const std::int64_t n : {std::int64_t(0), std::int64_t(1), std::int64_t(99), std::int64_t(1000003), big + 7}) {
        for (const int threads : {1, 2, 3, 7, 8, 64, 256}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << " threads " << threads);
            std::int64_t next = 0;
            for (int t = 0; t < threads; ++t) {
                const BlockRange block = static_block(n, t, threads);
                ASSERT_EQ(block.begin, next);
                const std::int64_t size = block.end - block.begin;
                ASSERT_EQ(size, n / threads + (t < n % threads ? 1 : 0));
                next = block.end;
            }
            ASSERT_EQ(next, n);
        }
    }
}

TEST(ParallelForStatic, EachIndexOnceEachBlockInOrderOnOneThread) {
    for (const std::int64_t n : {0, 1, 5, 100, 1001}) {
        for (const int threads : {1, 2, 3, 7, 16}) {
            SCOPED_TRACE(::testing::Message() << "n " << n << " threads " << threads);
            std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
            std::vector<std::thread::id> thread_of(static_cast<std::size_t>(n));
            std::vector<int> team_of(static_cast<std::size_t>(n), -1);
            std::vector<std::int64_t> order(static_cast<std::size_t>(n), -1);
            std::atomic<std::int64_t> clock{0};
            parallel_for_static(n, threads, [&](std::int64_t i) {
                hits[static_cast<std::size_t>(i)].fetch_add(1);
                thread_of[static_cast<std::size_t>(i)] = std::this_thread::get_id();
                team_of[static_cast<std::size_t>(i)] = current_team_size();
                order[static_cast<std::size_t>(i)] = clock.fetch_add(1);
            });
            const int team = n == 0 ? 1 : team_of[0];
            EXPECT_LE(team, std::max<std::int64_t>(n, 1));  // no block without an item
            if (threads == 1) {
                EXPECT_EQ(team, 1);
            }
            for (std::int64_t i = 0; i < n; ++i) {
                ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << "index " << i;
                ASSERT_EQ(team_of[static_cast<std::size_t>(i)], team);
            }
            // A block is walked in ascending order by one thread.
            for (int b = 0; b < team; ++b) {
                const BlockRange block = static_block(n, b, team);
                for (std::int64_t i = block.begin + 1; i < block.end; ++i) {
                    EXPECT_EQ(thread_of[static_cast<std::size_t>(i)], thread_of[static_cast<std::size_t>(block.begin)]);
                    EXPECT_GT(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(i - 1)]);
                }
            }
        }
    }
}

using testing_support::describe;

// Like outcome(), with "nothing" for a normal return so that an expected "" never matches.
template <class F>
std::string escaped(F&& fn) {
    const std::string what = testing_support::outcome(fn);
    return what.empty() ? "nothing" : what;
}

TEST(ParallelForStatic, WorkerExceptionIsRethrownUnchanged) {
    struct Row {
        const char* description;
        void (*raise)();
        std::string expected;
    };
    const std::vector<Row> table = {
        {"invalid_argument", [] { throw std::invalid_argument("x"); }, describe(std::invalid_argument("x"))},
        {"CancelledError", [] { throw CancelledError(); }, describe(CancelledError())},
        {"length_error", [] { throw std::length_error("too long"); }, describe(std::length_error("too long"))},
        {"bad_alloc", [] { throw std::bad_alloc(); }, describe(std::bad_alloc())},
    };
    for (const Row& row : table) {
        for (const int threads : {1, 2, 4, 8}) {
            for (const std::int64_t thrower : {0, 5, 99}) {
                SCOPED_TRACE(::testing::Message() << row.description << " threads " << threads << " at " << thrower);
                std::atomic<std::int64_t> processed{0};
                EXPECT_EQ(escaped([&] {
                              parallel_for_static(100, threads, [&](std::int64_t i) {
                                  if (i == thrower) row.raise();
                                  processed.fetch_add(1);
                              });
                          }),
                          row.expected);
                // Alone, the failing item ends the loop at once.
                if (threads == 1) {
                    EXPECT_EQ(processed.load(), thrower);
                }
            }
        }
    }
    // The carried exception keeps its exact type for a typed handler.
    EXPECT_THROW(parallel_for_static(10, 3, [](std::int64_t i) {
                     if (i == 5) throw CancelledError();
                 }),
                 CancelledError);
}

TEST(ParallelForStatic, SeveralFailingWorkersRethrowOneError) {
    // Every item throws: exactly one of them comes out, intact.
    try {
        parallel_for_static(64, 8, [](std::int64_t i) { throw std::out_of_range("item " + std::to_string(i)); });
        ADD_FAILURE() << "nothing was thrown";
    } catch (const std::out_of_range& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("item ", 0), 0u) << what;
    }
}

// Runs loop(item) over items of which item 0 throws and every other waits until it has, so that
// the others can only go on for as long as they fail to see the error: the number that went on.
template <class Loop>
std::int64_t processed_after_first_throws(Loop&& loop) {
    std::atomic<bool> thrown{false};
    std::atomic<std::int64_t> processed{0};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    EXPECT_THROW(loop([&](std::int64_t i) {
                     if (i == 0) {
                         thrown.store(true);
                         throw std::invalid_argument("x");
                     }
                     while (!thrown.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
                     processed.fetch_add(1);
                 }),
                 std::invalid_argument);
    return processed.load();
}

TEST(ParallelForStatic, OtherWorkersStopAfterAnError) {
    // Item 0 is the first item of thread 0's block.
    const std::int64_t n = std::int64_t(1) << 22;
    EXPECT_LT(processed_after_first_throws([&](auto item) { parallel_for_static(n, 4, item); }), n / 2);
}

TEST(ParallelForChunks, EachChunkOnceWithItsBounds) {
    struct Case {
        std::int64_t n, chunk;
        int threads;
    };
    // Fewer chunks than threads, one chunk, a short last chunk, more threads than the local cursors.
    const Case cases[] = {{0, 1, 4},   {1, 1, 4},    {5, 3, 1},     {5, 3, 8},   {100, 7, 3},
                          {1000, 1, 2}, {1001, 10, 7}, {1001, 1000, 16}, {4096, 5, 20}, {64, 0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << " chunk " << c.chunk << " threads " << c.threads);
        const std::int64_t chunk = c.chunk < 1 ? 1 : c.chunk;
        const std::int64_t chunks = (c.n + chunk - 1) / chunk;
        std::vector<std::atomic<int>> calls(static_cast<std::size_t>(chunks));
        std::vector<std::atomic<int>> hits(static_cast<std::size_t>(c.n));
        std::atomic<bool> bad_bounds{false}, bad_thread{false};
        parallel_for_chunks(c.n, c.chunk, c.threads, [&](std::int64_t begin, std::int64_t end, int thread) {
            if (begin % chunk != 0 || end != std::min(c.n, begin + chunk)) bad_bounds = true;
            if (thread < 0 || thread >= std::max(1, c.threads)) bad_thread = true;
            calls[static_cast<std::size_t>(begin / chunk)].fetch_add(1);
            for (std::int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)].fetch_add(1);
        });
        EXPECT_FALSE(bad_bounds.load());
        EXPECT_FALSE(bad_thread.load());
        for (std::int64_t k = 0; k < chunks; ++k) ASSERT_EQ(calls[static_cast<std::size_t>(k)].load(), 1) << "chunk " << k;
        for (std::int64_t i = 0; i < c.n; ++i) ASSERT_EQ(hits[static_cast<std::size_t>(i)].load(), 1) << "item " << i;
    }
}

TEST(ParallelForChunks, OneThreadRunsChunksInOrderOnTheCaller) {
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::int64_t> begins;
    bool elsewhere = false;
    parallel_for_chunks(10, 3, 1, [&](std::int64_t begin, std::int64_t, int thread) {
        begins.push_back(begin);
        elsewhere = elsewhere || thread != 0 || std::this_thread::get_id() != caller;
    });
    EXPECT_EQ(begins, (std::vector<std::int64_t>{0, 3, 6, 9}));
    EXPECT_FALSE(elsewhere);
}

TEST(ParallelForChunks, OthersTakeTheChunksOfAThreadThatIsHeldUp) {
    // The thread that takes chunk 0 (the first of its own block) holds it until every other chunk
    // is done: the rest of its block must be taken by the other threads.
    const std::int64_t chunks = 64;
    std::atomic<std::int64_t> done{0};
    std::atomic<bool> all_others_done{false};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    parallel_for_chunks(chunks, 1, 4, [&](std::int64_t c, std::int64_t, int) {
        if (c == 0) {
            while (done.load() < chunks - 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
            all_others_done = done.load() == chunks - 1;
        }
        done.fetch_add(1);
    });
    EXPECT_TRUE(all_others_done.load());
    EXPECT_EQ(done.load(), chunks);
}

TEST(ParallelForChunks, NoNewChunkAfterAnError) {
    // One thread: the failing chunk is the last one run.
    std::vector<std::int64_t> run;
    try {
        parallel_for_chunks(20, 2, 1, [&](std::int64_t begin, std::int64_t, int) {
            run.push_back(begin);
            if (begin == 6) throw std::out_of_range("chunk 6");
        });
        ADD_FAILURE() << "nothing was thrown";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "chunk 6");
    }
    EXPECT_EQ(run, (std::vector<std::int64_t>{0, 2, 4, 6}));
    // A team: chunk 0 throws; far fewer than all chunks run.
    const std::int64_t n = std::int64_t(1) << 20;
    EXPECT_LT(processed_after_first_throws([&](auto item) {
                  parallel_for_chunks(n, 1, 4, [&](std::int64_t c, std::int64_t, int) { item(c); });
              }),
              n / 2);
}

TEST(ParallelForChunks, LoopsBackToBackRunEachChunkOnce) {
    // Loops of every size one after another on one team: a worker that looks late at a loop that
    // has ended, or at the next one while it is being described, must claim nothing of either.
    std::vector<std::atomic<int>> calls(64);
    std::uint32_t state = 12345;
    for (int loop = 0; loop < 20000; ++loop) {
        state = state * 1664525u + 1013904223u;
        const std::int64_t chunks = 1 + (state >> 8) % 64;
        const int threads = 2 + static_cast<int>((state >> 20) % 7);
        for (std::int64_t c = 0; c < chunks; ++c) calls[static_cast<std::size_t>(c)].store(0);
        std::atomic<int> outside{0};
        parallel_for_chunks(chunks, 1, threads, [&](std::int64_t c, std::int64_t, int thread) {
            if (c < 0 || c >= chunks || thread < 0 || thread >= threads) outside.fetch_add(1);
            calls[static_cast<std::size_t>(c)].fetch_add(1);
        });
        ASSERT_EQ(outside.load(), 0) << "loop " << loop;
        for (std::int64_t c = 0; c < chunks; ++c) {
            ASSERT_EQ(calls[static_cast<std::size_t>(c)].load(), 1) << "loop " << loop << " chunk " << c;
        }
    }
    EXPECT_GE(team_worker_count(), 7);  // the largest team asked for, kept
}

TEST(ParallelForChunks, EachCallingThreadHasATeamOfItsOwn) {
    // Four threads run loops at once; each loop sees only its own chunks and its own team.
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int k = 0; k < 4; ++k) {
        callers.emplace_back([&wrong, k] {
            for (int loop = 0; loop < 500; ++loop) {
                const std::int64_t n = 100 + k;
                std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
                parallel_for_chunks(n, 3, 4, [&](std::int64_t begin, std::int64_t end, int) {
                    if (current_team_size() != 4) wrong.fetch_add(1);
                    for (std::int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)].fetch_add(1);
                });
                for (const std::atomic<int>& h : hits) {
                    if (h.load() != 1) wrong.fetch_add(1);
                }
            }
            if (team_worker_count() != 3) wrong.fetch_add(1);
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ParallelForChunks, ALoopInsideAChunkRunsInOrderOnItsThread) {
    std::atomic<int> elsewhere{0}, out_of_order{0}, total{0};
    parallel_for_chunks(16, 1, 4, [&](std::int64_t, std::int64_t, int) {
        const std::thread::id mine = std::this_thread::get_id();
        std::int64_t last = -1;
        parallel_for_chunks(50, 5, 8, [&](std::int64_t begin, std::int64_t, int thread) {
            if (std::this_thread::get_id() != mine || thread != 0) elsewhere.fetch_add(1);
            if (begin <= last) out_of_order.fetch_add(1);
            last = begin;
            total.fetch_add(1);
        });
    });
    EXPECT_EQ(elsewhere.load(), 0);
    EXPECT_EQ(out_of_order.load(), 0);
    EXPECT_EQ(total.load(), 16 * 10);
    EXPECT_EQ(current_team_size(), 1);
}

TEST(TeamOrAlone, WholeTeamOrTheCallerAlone) {
    struct Case {
        int team;
        std::int64_t work, min_work;
        int expected;
    };
    const Case cases[] = {{8, 100, 64, 1},     {8, 127, 64, 1}, {8, 128, 64, 8}, {8, 1 << 20, 64, 8},
                          {3, 1 << 20, 64, 3}, {1, 1 << 20, 64, 1}, {0, 1 << 20, 64, 1}, {8, 0, 64, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(team_or_alone(c.team, c.work, c.min_work), c.expected)
            << "team " << c.team << " work " << c.work << " min " << c.min_work;
    }
}

TEST(ParallelRegion, OneThreadRunsInline) {
    const std::thread::id caller = std::this_thread::get_id();
    int calls = 0;
    parallel_region(1, [&](int thread, int team, const ParallelErrorCarrier& errors) {
        ++calls;
        EXPECT_EQ(thread, 0);
        EXPECT_EQ(team, 1);
        EXPECT_FALSE(errors.stopped());
        EXPECT_EQ(std::this_thread::get_id(), caller);
    });
    EXPECT_EQ(calls, 1);
}

TEST(ParallelErrorCarrier, FirstRecordedErrorWins) {
    ParallelErrorCarrier carrier;
    EXPECT_FALSE(carrier.stopped());
    EXPECT_NO_THROW(carrier.rethrow_if_failed());
    carrier.guard([] {});
    EXPECT_FALSE(carrier.stopped());
    carrier.guard([] { throw std::domain_error("first"); });
    EXPECT_TRUE(carrier.stopped());
    carrier.guard([] { throw std::invalid_argument("second"); });
    carrier.record(std::make_exception_ptr(std::runtime_error("third")));
    EXPECT_EQ(escaped([&] { carrier.rethrow_if_failed(); }), describe(std::domain_error("first")));
}

TEST(ResolveThreadCount, RequestsAndCap) {
    EXPECT_GE(max_thread_count(), 256);
    EXPECT_GE(max_thread_count(), static_cast<int>(std::thread::hardware_concurrency()));
    // What 0 means is the process's default team; every request of 0 or less gets the same.
    const int fallback = resolve_thread_count(0);
    EXPECT_GE(fallback, 1);
    EXPECT_LE(fallback, max_thread_count());
    struct Row {
        int requested;
        int expected;
    };
    const std::vector<Row> table = {
        {1, 1},
        {7, 7},
        {256, 256},
        {max_thread_count(), max_thread_count()},
        {max_thread_count() + 1, max_thread_count()},
        {1000000, max_thread_count()},
        {std::numeric_limits<int>::max(), max_thread_count()},
        {0, fallback},
        {-1, fallback},
        {std::numeric_limits<int>::min(), fallback},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.requested);
        EXPECT_EQ(resolve_thread_count(row.requested), row.expected);
    }
}

// The default comes from OMP_NUM_THREADS when it is set, capped like any request. The variable
// is read when the process starts, so each case runs in a fresh process started with it.
TEST(ResolveThreadCountDeathTest, DefaultFollowsTheEnvironmentAndIsCappedToo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Row {
        const char* value;
        int expected;
    };
    const std::vector<Row> table = {{"3", 3}, {"100000", max_thread_count()}};
    const char* const outer = std::getenv("OMP_NUM_THREADS");
    const std::string saved = outer != nullptr ? outer : "";
    for (const Row& row : table) {
        SCOPED_TRACE(row.value);
        ASSERT_EQ(setenv("OMP_NUM_THREADS", row.value, 1), 0);
        EXPECT_EXIT(std::_Exit(resolve_thread_count(0) == row.expected && resolve_thread_count(-3) == row.expected
                                   ? 0
                                   : 1),
                    ::testing::ExitedWithCode(0), "");
    }
    if (outer != nullptr) {
        setenv("OMP_NUM_THREADS", saved.c_str(), 1);
    } else {
        unsetenv("OMP_NUM_THREADS");
    }
}

// Runs check() in a child forked now and returns its exit code (-1 when it had to be killed).
template <class Check>
int in_forked_child(Check&& check) {
    const pid_t pid = fork();
    if (pid == 0) _exit(check() ? 0 : 1);
    for (int waited_ms = 0; waited_ms < 60000; ++waited_ms) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(Fork, ChildOfAProcessWithATeamRunsRegionsInline) {
    std::atomic<int> seen{0};
    parallel_region(4, [&](int, int, const ParallelErrorCarrier&) { ++seen; });  // the runtime's pool exists now
    EXPECT_EQ(seen.load(), 4);
    EXPECT_FALSE(runs_single_threaded());
    const int code = in_forked_child([] {
        if (!runs_single_threaded() || resolve_thread_count(8) != 1 || resolve_thread_count(0) != 1) return false;
        int calls = 0, team = 0;
        parallel_region(4, [&](int thread, int size, const ParallelErrorCarrier&) {
            ++calls;
            team = size + thread;
        });
        std::int64_t sum = 0;
        parallel_for_chunks(1000, 7, 4, [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t i = begin; i < end; ++i) sum += i;
        });
        // And a grandchild is no different.
        return calls == 1 && team == 1 && sum == 499500 &&
               in_forked_child([] { return runs_single_threaded() && resolve_thread_count(5) == 1; }) == 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(runs_single_threaded());
    EXPECT_EQ(resolve_thread_count(5), 5);
}

}  // namespace
}  // namespace orbiquant
