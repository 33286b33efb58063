// The engine's cache: which entries it keeps, in which order, and which it
// never keeps.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/lru_cache.hpp"

namespace quorvel {
namespace {

// A value of a chosen size in bytes.
struct blob {
    std::size_t bytes;
};
std::size_t bytes_of(const blob& b) { return b.bytes; }

struct request {
    int key;
    std::size_t bytes;
    bool built;  // whether the request is expected to miss and build its value
};

struct CacheCase {
    std::string name;
    std::size_t budget_bytes;
    std::size_t max_entries;
    std::vector<request> requests;
    std::vector<int> kept;  // most recently used first
    std::size_t kept_bytes;
};

class Cache : public ::testing::TestWithParam<CacheCase> {};

TEST_P(Cache, KeepsTheMostRecentlyUsedWithinItsBounds) {
    const CacheCase& c = GetParam();
    lru_cache<int, blob> cache(c.budget_bytes, c.max_entries, bytes_of);
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
        const request& r = c.requests[i];
        bool built = false;
        const auto value = cache.get(r.key, [&] {
            built = true;
            return std::make_shared<const blob>(blob{r.bytes});
        });
        EXPECT_EQ(built, r.built) << "request " << i << " (key " << r.key << ")";
        EXPECT_EQ(value->bytes, r.bytes) << "request " << i << " (key " << r.key << ")";
    }
    EXPECT_EQ(cache.keys(), c.kept);
    EXPECT_EQ(cache.bytes(), c.kept_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Cache,
    ::testing::Values(
        // Five entries fill the budget exactly; the sixth pushes out the oldest.
        CacheCase{"byte_budget_evicts_least_recent",
                  100,
                  16,
                  {{1, 20, true},
                   {2, 20, true},
                   {3, 20, true},
                   {4, 20, true},
                   {5, 20, true},
                   {6, 20, true}},
                  {6, 5, 4, 3, 2},
                  100},
        // A hit makes an entry the most recent, so the next oldest goes instead.
        CacheCase{"hit_refreshes_an_entry",
                  100,
                  16,
                  {{1, 20, true},
                   {2, 20, true},
                   {3, 20, true},
                   {4, 20, true},
                   {5, 20, true},
                   {1, 20, false},
                   {6, 20, true},
                   {2, 20, true}},
                  {2, 6, 1, 5, 4},
                  100},
        // One larger entry pushes out as many old ones as it takes.
        CacheCase{"large_entry_evicts_several",
                  100,
                  16,
                  {{1, 10, true},
                   {2, 10, true},
                   {3, 10, true},
                   {4, 10, true},
                   {5, 10, true},
                   {6, 10, true},
                   {7, 10, true},
                   {8, 10, true},
                   {9, 10, true},
                   {10, 25, true}},
                  {10, 9, 8, 7, 6, 5, 4, 3},
                  95},
        // The entry bound holds even with bytes to spare.
        CacheCase{
            "entry_bound",
            1000,
            3,
            {{1, 1, true}, {2, 1, true}, {3, 1, true}, {2, 1, false}, {4, 1, true}, {1, 1, true}},
            {1, 4, 2},
            3},
        // Above a quarter of the budget a value is built every time and never
        // kept, and it pushes nothing out; a quarter exactly is kept.
        CacheCase{"oversize_bypass",
                  100,
                  16,
                  {{1, 10, true},
                   {2, 26, true},
                   {2, 26, true},
                   {3, 25, true},
                   {3, 25, false},
                   {1, 10, false}},
                  {1, 3},
                  35},
        // A budget too small for anything keeps nothing.
        CacheCase{"zero_budget_keeps_nothing", 0, 16, {{1, 1, true}, {1, 1, true}}, {}, 0}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(Cache, AHitReturnsTheValueFirstStored) {
    lru_cache<int, blob> cache(100, 4, bytes_of);
    const auto first = cache.get(7, [] { return std::make_shared<const blob>(blob{5}); });
    const auto again = cache.get(7, [] { return std::make_shared<const blob>(blob{5}); });
    EXPECT_EQ(first.get(), again.get());
}

TEST(Cache, AnEvictedValueStaysValidForItsHolder) {
    lru_cache<int, blob> cache(100, 1, bytes_of);
    const auto held = cache.get(1, [] { return std::make_shared<const blob>(blob{20}); });
    cache.get(2, [] { return std::make_shared<const blob>(blob{20}); });
    EXPECT_EQ(cache.keys(), std::vector<int>{2});
    EXPECT_EQ(held->bytes, 20u);
    EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace quorvel
