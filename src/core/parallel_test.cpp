#include "core/parallel.hpp"

#include <gtest/gtest.h>

#include "core/test_support.hpp"
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// How long a test waits for workers to show up: on a loaded machine (every test at once on a few
// cores) a new thread may stay off the processor for seconds. Only a failing test waits this long.
constexpr std::chrono::seconds kPatience{30};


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

// item(i) for every i in [0, n), one chunk each, on a team of at most `threads`.
template <class Item>
void for_each_item(std::int64_t n, int threads, Item&& item) {
    parallel_for_chunks(n, 1, threads, [&](std::int64_t begin, std::int64_t, int) { item(begin); });
}

using testing_support::describe;

// Like outcome(), with "nothing" for a normal return so that an expected "" never matches.
template <class F>
std::string escaped(F&& fn) {
    const std::string what = testing_support::outcome(fn);
    return what.empty() ? "nothing" : what;
}

TEST(ParallelLoop, WorkerExceptionIsRethrownUnchanged) {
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
                              for_each_item(100, threads, [&](std::int64_t i) {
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
    EXPECT_THROW(for_each_item(10, 3, [](std::int64_t i) {
                     if (i == 5) throw CancelledError();
                 }),
                 CancelledError);
}

TEST(ParallelLoop, SeveralFailingWorkersRethrowOneError) {
    // Every item throws: exactly one of them comes out, intact.
    try {
        for_each_item(64, 8, [](std::int64_t i) { throw std::out_of_range("item " + std::to_string(i)); });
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

TEST(ParallelLoop, OtherWorkersStopAfterAnError) {
    // Item 0 is the first item of thread 0's block.
    const std::int64_t n = std::int64_t(1) << 22;
    EXPECT_LT(processed_after_first_throws([&](auto item) { for_each_item(n, 4, item); }), n / 2);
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
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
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
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * worker_idle_ms));  // earlier teams gone
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int k = 0; k < 4; ++k) {
        callers.emplace_back([&wrong, k] {
            for (int loop = 0; loop < 500; ++loop) {
                const std::int64_t n = 100 + k;
                std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n));
                parallel_for_chunks(n, 3, 4, [&](std::int64_t begin, std::int64_t end, int) {
                    // At most the team asked for: fewer when the budget is taken by other teams.
                    if (current_team_size() > 4) wrong.fetch_add(1);
                    for (std::int64_t i = begin; i < end; ++i) hits[static_cast<std::size_t>(i)].fetch_add(1);
                });
                for (const std::atomic<int>& h : hits) {
                    if (h.load() != 1) wrong.fetch_add(1);
                }
            }
            if (team_worker_count() > 3) wrong.fetch_add(1);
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
    const int fallback = std::min(default_thread_count(), max_thread_count());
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

// OMP_NUM_THREADS as the module reads it: the first value of the list, when it is a positive integer.
TEST(ResolveThreadCount, ThreadCountFromTheEnvironment) {
    struct Row {
        const char* text;
        int expected;  // 0: not a count, the CPUs of the process instead
    };
    const Row table[] = {{"8", 8},   {" 3", 3},   {"4,2", 4},  {"6 ", 6}, {"0", 0},     {"-2", 0},
                         {"", 0},    {"x", 0},    {"2x", 0},   {"1.5", 0}, {"99999999999999999999", 0},
                         {"100000", 100000}};
    for (const Row& row : table) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parse_thread_count(row.text), row.expected);
    }
    EXPECT_EQ(parse_thread_count(nullptr), 0);
    EXPECT_GE(default_thread_count(), 1);
}

// Chunks on at least two distinct workers besides the caller within `patience`: each chunk waits
// (bounded) until two participants other than 0 have taken one.
int participants_that_showed_up(int threads, std::chrono::milliseconds patience) {
    std::atomic<std::uint64_t> seen{0};
    const auto give_up = std::chrono::steady_clock::now() + patience;
    parallel_for_chunks(64, 1, threads, [&](std::int64_t, std::int64_t, int participant) {
        seen.fetch_or(std::uint64_t(1) << participant);
        while (__builtin_popcountll(seen.load() & ~std::uint64_t(1)) < 2 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
    });
    return __builtin_popcountll(seen.load() & ~std::uint64_t(1));
}

TEST(Team, SleepingWorkersAreWokenForTheNextLoop) {
    EXPECT_GE(participants_that_showed_up(4, kPatience), 2);
    // Long enough for every worker to have gone to sleep, short of their idle end.
    std::this_thread::sleep_for(std::chrono::milliseconds(worker_idle_ms / 4));
    EXPECT_GE(team_worker_count(), 3);
    // Within the rest of their idle time: a sleeper that is not woken looks again only then.
    EXPECT_GE(participants_that_showed_up(4, std::chrono::milliseconds(worker_idle_ms / 2)), 2);
}

TEST(Team, EachParticipantStartsOnItsOwnBlock) {
    // The first chunk of every block waits until all participants have arrived, so no block is
    // taken by another before its own participant comes.
    const int threads = 4;
    const std::int64_t chunks = 64;
    std::vector<std::atomic<int>> first_taker(static_cast<std::size_t>(threads));
    for (std::atomic<int>& t : first_taker) t.store(-1);
    std::atomic<std::uint64_t> arrived{0};
    std::vector<std::atomic<std::int64_t>> first_chunk(static_cast<std::size_t>(threads));
    for (std::atomic<std::int64_t>& c : first_chunk) c.store(-1);
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    parallel_for_chunks(chunks, 1, threads, [&](std::int64_t c, std::int64_t, int participant) {
        std::int64_t none = -1;
        first_chunk[static_cast<std::size_t>(participant)].compare_exchange_strong(none, c);
        arrived.fetch_or(std::uint64_t(1) << participant);
        while (arrived.load() != (std::uint64_t(1) << threads) - 1 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
    });
    ASSERT_EQ(arrived.load(), (std::uint64_t(1) << threads) - 1) << "not every participant came";
    for (int p = 0; p < threads; ++p) {
        EXPECT_EQ(first_chunk[static_cast<std::size_t>(p)].load(), static_block(chunks, p, threads).begin)
            << "participant " << p;
    }
}

TEST(Team, WorkersNoLoopNeedsEndAtTheirIdleTime) {
    // A team of 7 workers; loops of two participants need one of them only, so the other six end
    // at their idle time while the loops go on.
    EXPECT_GE(participants_that_showed_up(8, kPatience), 2);
    EXPECT_GE(team_worker_count(), 7);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * worker_idle_ms);
    std::atomic<int> on_other_workers{0};
    while (std::chrono::steady_clock::now() < until && team_worker_count() > 1) {
        parallel_for_chunks(2, 1, 2, [&](std::int64_t, std::int64_t, int participant) {
            if (participant > 1) on_other_workers.fetch_add(1);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(team_worker_count(), 1);
    EXPECT_EQ(on_other_workers.load(), 0);
}

TEST(Team, IdleWorkersEndAndComeBack) {
    parallel_for_chunks(64, 1, 4, [](std::int64_t, std::int64_t, int) {});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(5 * worker_idle_ms);
    while (team_worker_count() > 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(team_worker_count(), 0);
    // A later loop starts them again, and they compute as before.
    std::atomic<std::int64_t> sum{0};
    parallel_for_chunks(1000, 7, 4, [&](std::int64_t begin, std::int64_t end, int) {
        for (std::int64_t i = begin; i < end; ++i) sum.fetch_add(i);
    });
    EXPECT_EQ(sum.load(), 499500);
    EXPECT_EQ(team_worker_count(), 3);
}

TEST(Team, AllTeamsShareOneBudget) {
    // Many calling threads each asking for a large team never hold more workers than the budget
    // together, and every loop still runs each chunk once.
    const int callers = 12;
    std::atomic<int> wrong{0}, most{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < callers; ++k) {
        threads.emplace_back([&] {
            for (int loop = 0; loop < 50; ++loop) {
                std::vector<std::atomic<int>> hits(200);
                parallel_for_chunks(200, 1, 16, [&](std::int64_t c, std::int64_t, int) {
                    hits[static_cast<std::size_t>(c)].fetch_add(1);
                    int live = live_worker_count(), seen = most.load();
                    while (live > seen && !most.compare_exchange_weak(seen, live)) {
                    }
                });
                for (const std::atomic<int>& h : hits) wrong.fetch_add(h.load() != 1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(most.load(), worker_budget());
    EXPECT_LE(live_worker_count(), worker_budget());
}

// Runs check() in a child forked now and returns its exit code (-1 when it had to be killed).
template <class Check>
int in_forked_child(Check&& check) {
    const pid_t pid = fork();
    if (pid == 0) _exit(check() ? 0 : 1);
    const auto give_up = std::chrono::steady_clock::now() + 4 * kPatience;
    while (std::chrono::steady_clock::now() < give_up) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(Fork, ChildOfAProcessWithATeamStartsATeamOfItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
    // This sanitizer's allocator has no fork handler: a child forked while one of the parent's
    // workers is inside it (starting or ending) inherits its lock held, and every thread the
    // child starts waits for it forever. The plain and ThreadSanitizer builds run this test.
    GTEST_SKIP() << "fork with running threads is not safe under AddressSanitizer";
#endif
    EXPECT_GE(participants_that_showed_up(4, kPatience), 2);  // the parent's team exists
    const std::uint32_t parent = fork_generation();
    const auto child = [parent] {
        if (fork_generation() != parent + 1 || resolve_thread_count(5) != 5) return false;
        if (team_worker_count() != 0 || live_worker_count() != 0) return false;  // the parent's are gone
        std::atomic<std::int64_t> sum{0};
        parallel_for_chunks(1000, 7, 4, [&](std::int64_t begin, std::int64_t end, int) {
            for (std::int64_t i = begin; i < end; ++i) sum.fetch_add(i);
        });
        return sum.load() == 499500 && participants_that_showed_up(4, kPatience) >= 2 &&
               team_worker_count() == 3;
    };
    EXPECT_EQ(in_forked_child(child), 0);
    // And a grandchild is no different.
    EXPECT_EQ(in_forked_child([&] {
                  return participants_that_showed_up(4, kPatience) >= 2 &&
                         in_forked_child([] { return participants_that_showed_up(3, kPatience) >= 2; }) == 0;
              }),
              0);
    EXPECT_EQ(fork_generation(), parent);
}

// A fault raised in a chunk on a worker reaches the process's handler (a crash report), for
// every synchronous signal: the workers block only the others.
TEST(Team, FaultsInAWorkerReachTheProcessHandlers) {
    for (const int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
        SCOPED_TRACE(signal_number);
        const int code = in_forked_child([signal_number] {
            struct sigaction action {};
            action.sa_handler = [](int) { _exit(42); };
            sigemptyset(&action.sa_mask);
            sigaction(signal_number, &action, nullptr);
            // The caller holds its chunk until a worker has come (or long enough to know none will).
            const auto give_up = std::chrono::steady_clock::now() + kPatience;
            std::atomic<bool> worker_came{false};
            parallel_for_chunks(64, 1, 4, [&](std::int64_t, std::int64_t, int participant) {
                if (participant != 0) {
                    worker_came = true;
                    pthread_kill(pthread_self(), signal_number);
                }
                while (!worker_came.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
            });
            return true;  // the handler never ran: blocked on every worker
        });
        EXPECT_EQ(code, 42);
    }
}

}  // namespace
}  // namespace orbiquant
