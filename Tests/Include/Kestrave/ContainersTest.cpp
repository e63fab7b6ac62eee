// The core's small containers: reference counting, the hash map, the shared string, the small
// buffer and the running average.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Kestrave/Average.h"
#include "Kestrave/Lock.h"
#include "Kestrave/SharedString.h"
#include "Kestrave/SmallBuffer.h"
#include "Kestrave/Util/HashMap.h"
#include "Support/AssertRecorder.h"
#include "System/Memory/Memory.h"

namespace {

// ---- Reference counting ----

class Tracked : public Kestrave::Lock::RefCounted
{
public:
    // The counter belongs to the test and must outlive the object: the destructor writes through
    // the pointer, so a deletion stays visible after the object is gone.
    explicit Tracked(int* destroyed) : m_destroyed(destroyed) {}
    ~Tracked() override { ++*m_destroyed; }

private:
    int* m_destroyed;
};

// A new object starts at 0 references, not 1, so the creator owns nothing until it calls AddRef.
// The count goes 0, 2, 1, 0, and the step to 0 runs the destructor.
TEST(Containers, RefCountedLastReleaseDeletes)
{
    int destroyed = 0;
    Tracked* object = new Tracked(&destroyed);
    EXPECT_EQ(object->RefCount(), 0);
    object->AddRef();
    object->AddRef();
    EXPECT_EQ(object->Release(), 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(object->Release(), 0);
    EXPECT_EQ(destroyed, 1);
}

TEST(Containers, RefCountedMisuseAsserts)
{
    TestSupport::AssertRecorder recorder;
    int destroyed = 0;
    Tracked* object = new Tracked(&destroyed);
    // Releasing at 0 takes the count to -1 and reports it but deletes nothing; deletion belongs to
    // the step that lands exactly on 0.
    EXPECT_EQ(object->Release(), -1);
    EXPECT_TRUE(recorder.Saw("m_RefCount>0", ""));
    EXPECT_EQ(destroyed, 0);
    object->AddRef(); // back to 0 so that deleting it is clean
    delete object;
    // Still one report: neither the AddRef from -1 nor the delete at 0 added another.
    EXPECT_EQ(recorder.Count(), 1u);

    recorder.Clear();
    Tracked* held = new Tracked(&destroyed);
    held->AddRef();
    // A direct delete with one reference outstanding still destroys the object; the assertion
    // reports that somebody holds it.
    delete held;
    EXPECT_TRUE(recorder.Saw("m_RefCount==0", ""));
}

TEST(Containers, RefCountedCountsAreAtomic)
{
    int destroyed = 0;
    Tracked* object = new Tracked(&destroyed);
    // This reference keeps the count at 1 or more while the threads run. Without it a Release
    // could reach 0 and delete the object under the other threads.
    object->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([object] {
            for (int n = 0; n < 20000; ++n) {
                object->AddRef();
                object->Release();
            }
        });
    for (auto& thread : threads)
        thread.join();
    // Eight threads make 160000 balanced pairs, so one lost update would leave a count other than
    // 1 or delete the object early.
    EXPECT_EQ(object->RefCount(), 1);
    EXPECT_EQ(destroyed, 0);
    object->Release();
    EXPECT_EQ(destroyed, 1);
}

TEST(Containers, RefPtrHoldsOneReference)
{
    using Kestrave::Jobs::RefPtr;
    int destroyed = 0;
    {
        // The holder raises the count from 0 to 1 itself, so a fresh raw pointer is passed in
        // without an AddRef.
        RefPtr<Tracked> first(new Tracked(&destroyed));
        EXPECT_EQ(first->RefCount(), 1);
        {
            RefPtr<Tracked> second = first;
            EXPECT_EQ(first->RefCount(), 2);
            // A move hands over the reference: the count stays 2, the source becomes empty, and at
            // the end of the scope only the target releases.
            RefPtr<Tracked> third(std::move(second));
            EXPECT_FALSE(second);
            EXPECT_EQ(third->RefCount(), 2);
        }
        EXPECT_EQ(first->RefCount(), 1);

        // Self-assignment, through the raw pointer and the holder, keeps the only reference.
        first = first.Get();
        // If the assignment released the old pointer before adding the new one, the count would
        // pass from 1 to 0 and the object would be gone here.
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(first->RefCount(), 1);
        RefPtr<Tracked>& alias = first;
        first = alias;
        EXPECT_EQ(destroyed, 0);
        EXPECT_EQ(first->RefCount(), 1);

        // Replacing the object releases the old one.
        first = new Tracked(&destroyed);
        EXPECT_EQ(destroyed, 1);
        first = nullptr;
        EXPECT_EQ(destroyed, 2);
        EXPECT_FALSE(first);
    }
    // The holder is already empty at the end of its scope, so its destructor releases nothing and
    // the count of deletions stays 2.
    EXPECT_EQ(destroyed, 2);
}

// ---- Hash map ----

struct Value16
{
    // The tests keep the looked-up number in the first word and use the second to show that an
    // entry was kept or overwritten.
    uint64_t a, b;
};
using Map = Kestrave::Util::HashMap<Value16>;

uint64_t TextKey(int n)
{
    // The temporary string lives until the end of the full expression, so its text is still there
    // while it is hashed.
    return Map::HashKey(("key-" + std::to_string(n)).c_str());
}

TEST(Containers, HashKey)
{
    // Null and empty text share one key, and it is not 0, the value the map refuses as a key.
    EXPECT_EQ(Map::HashKey(""), 0xdeadbef1deadbeffull);
    EXPECT_EQ(Map::HashKey(nullptr), 0xdeadbef1deadbeffull);
    for (int n = 0; n < 100; ++n) {
        uint64_t key = TextKey(n);
        EXPECT_NE(key, 0u);
        // All hundred keys agree in their low six bits and can differ only from bit 6 upward,
        // which makes them hard on small tables.
        EXPECT_EQ(key & 0x3f, 0x3fu);
    }
    EXPECT_NE(Map::HashKey("a"), Map::HashKey("A"));
}

TEST(Containers, HashMapGrowsAtThreeQuarters)
{
    Map map;
    EXPECT_EQ(map.Capacity(), 0);
    int32_t index = 5;
    // A map without storage must answer a lookup before it has any entry to look at.
    EXPECT_FALSE(map.Find(TextKey(0), &index));

    map[TextKey(0)] = {0, 0};
    EXPECT_EQ(map.Capacity(), 8);
    for (int n = 1; n < 6; ++n)
        map[TextKey(n)] = {uint64_t(n), 0};
    // The load is checked before an insert: the sixth finds 5 used, below 6, and stays in 8
    // entries, while the seventh finds 6 and doubles first.
    EXPECT_EQ(map.Used(), 6);
    EXPECT_EQ(map.Capacity(), 8);
    map[TextKey(6)] = {6, 0}; // 6 used >= 8 * 3 / 4
    EXPECT_EQ(map.Capacity(), 16);
    EXPECT_EQ(map.Used(), 7);
    // Growing places the entries anew, so each key is looked up again and its value must have
    // moved with it.
    for (int n = 0; n < 7; ++n) {
        ASSERT_TRUE(map.Find(TextKey(n), &index));
        EXPECT_EQ(map.EntryAt(index).key, TextKey(n));
        EXPECT_EQ(map.ValueAt(index).a, uint64_t(n));
    }

    // A present key is the same entry; an absent one answers a free entry.
    map[TextKey(3)].b = 33;
    EXPECT_EQ(map.Used(), 7);
    ASSERT_TRUE(map.Find(TextKey(3), &index));
    EXPECT_EQ(map.ValueAt(index).b, 33u);
    EXPECT_FALSE(map.Find(TextKey(100), &index));
    ASSERT_GE(index, 0);
    // Key 0 marks a free entry, which is why it cannot be stored as a key.
    EXPECT_EQ(map.EntryAt(index).key, 0u);
}

TEST(Containers, HashMapShrinksBelowThreeEighths)
{
    Map map;
    // Seven inserts push the map just past its growth point, to 16 entries, which is where
    // shrinking can be seen.
    for (int n = 0; n < 7; ++n)
        map[TextKey(n)] = {uint64_t(n), 0};
    ASSERT_EQ(map.Capacity(), 16);

    Value16 out{};
    ASSERT_TRUE(map.Remove(TextKey(0), &out));
    EXPECT_EQ(out.a, 0u);
    EXPECT_EQ(map.Capacity(), 16); // 6 used is not below 6
    ASSERT_TRUE(map.Remove(TextKey(1), &out));
    EXPECT_EQ(out.a, 1u);
    // The limit is 16 * 3 / 8 = 6, tested after the removal. Five entries in 8 also lie below the
    // growth point of 6, so the next insert does not double the map again.
    EXPECT_EQ(map.Used(), 5);
    EXPECT_EQ(map.Capacity(), 8);
    for (int n = 2; n < 7; ++n)
        EXPECT_TRUE(map.Find(TextKey(n), nullptr)) << n;

    // A map of 8 never shrinks.
    for (int n = 2; n < 7; ++n)
        ASSERT_TRUE(map.Remove(TextKey(n), nullptr));
    EXPECT_EQ(map.Used(), 0);
    EXPECT_EQ(map.Capacity(), 8);
    // Removing from an allocated but empty map answers false like any absent key.
    EXPECT_FALSE(map.Remove(TextKey(2), nullptr));

    // Clear gives the table up, whereas removing the last entry left 8 entries allocated.
    map.Clear();
    EXPECT_EQ(map.Capacity(), 0);
    EXPECT_EQ(map.Used(), 0);
}

// The map compares keys only: one key is one entry, and keys that share a home position are
// separate entries that survive each other's removal.
TEST(Containers, HashMapKeysAndHomePositions)
{
    Map map;
    const uint64_t homeSeven[] = {0x07, 0x17, 0x27, 0x37, 0x47}; // all at home 7 of 8 / 15 of 16
    for (uint64_t key : homeSeven)
        map[key] = {key, 0};
    // Indexing a present key answers its own entry, so the count stays 5 although the keys
    // collide.
    map[0x27].b = 5;
    EXPECT_EQ(map.Used(), 5);

    // Removing from the middle of the probe run keeps the later keys findable.
    ASSERT_TRUE(map.Remove(0x17, nullptr));
    for (uint64_t key : {0x07, 0x27, 0x37, 0x47}) {
        int32_t index;
        ASSERT_TRUE(map.Find(key, &index)) << key;
        EXPECT_EQ(map.ValueAt(index).a, key);
    }
    int32_t index;
    ASSERT_TRUE(map.Find(0x27, &index));
    // The second word must have travelled with its key if the removal moved the entry.
    EXPECT_EQ(map.ValueAt(index).b, 5u);
}

TEST(Containers, HashMapResizeAndBadKeys)
{
    TestSupport::AssertRecorder recorder;
    Map map;
    // A size is rounded up to a power of two and to at least 8: 100 becomes 128, and 3 becomes 8.
    map.Resize(100);
    EXPECT_EQ(map.Capacity(), 128);
    map.Resize(3);
    EXPECT_EQ(map.Capacity(), 8);
    EXPECT_EQ(recorder.Count(), 0u);

    for (int n = 0; n < 5; ++n)
        map[TextKey(n)] = {uint64_t(n), 0};
    map.Resize(0);
    EXPECT_TRUE(recorder.Saw("size > 0"));
    // The size is judged as given, before rounding: 5 is not above the 5 used entries, although
    // the 8 it would round to could hold them.
    map.Resize(5);
    EXPECT_TRUE(recorder.Saw("size > m_used"));
    EXPECT_EQ(map.Capacity(), 8);
    for (int n = 0; n < 5; ++n)
        EXPECT_TRUE(map.Find(TextKey(n), nullptr));

    recorder.Clear();
    map[0] = {1, 1};
    EXPECT_TRUE(recorder.Saw("key != 0"));
    // The write through key 0 needs somewhere to land, but it is not counted and cannot be found
    // afterwards.
    EXPECT_EQ(map.Used(), 5);
    EXPECT_FALSE(map.Find(0, nullptr));
}

// Random inserts and removals, text keys (whose low six bits are all set, so small maps cluster
// hard) and arbitrary keys, checked against std::unordered_map after every step.
TEST(Containers, HashMapChurnMatchesUnorderedMap)
{
    for (bool textKeys : {true, false}) {
        // Fixed seeds repeat the same sequence on each run, so the step number printed by a
        // failure can be reached again.
        std::mt19937_64 random(textKeys ? 1 : 2);
        std::vector<uint64_t> pool;
        for (int n = 0; n < 300; ++n)
            pool.push_back(textKeys ? TextKey(n) : (random() | 1));

        Map map;
        std::unordered_map<uint64_t, uint64_t> reference;
        for (int step = 0; step < 20000; ++step) {
            uint64_t key = pool[random() % pool.size()];
            // Two steps in three insert, so about 200 of the 300 keys are present. That is near
            // 192, where 256 entries grow (3 / 4) and 512 shrink (3 / 8), so the map keeps
            // resizing.
            if (random() % 3 != 0) {
                uint64_t value = random();
                map[key] = {value, ~value};
                reference[key] = value;
            } else {
                Value16 out{};
                bool removed = map.Remove(key, &out);
                auto it = reference.find(key);
                ASSERT_EQ(removed, it != reference.end()) << step;
                if (removed) {
                    ASSERT_EQ(out.a, it->second);
                    // The value is compared before the erase, which invalidates the iterator.
                    reference.erase(it);
                }
            }
            ASSERT_EQ(size_t(map.Used()), reference.size());
            // Looking up all 300 keys is costly, so it is done every 97th step and on each of the
            // last 99.
            if (step % 97 == 0 || step > 19900) {
                for (uint64_t k : pool) {
                    int32_t index;
                    bool found = map.Find(k, &index);
                    auto it = reference.find(k);
                    ASSERT_EQ(found, it != reference.end()) << step;
                    if (found) {
                        ASSERT_EQ(map.ValueAt(index).a, it->second);
                    }
                }
            }
            int32_t capacity = map.Capacity();
            ASSERT_TRUE(capacity == 0 || (capacity >= 8 && (capacity & (capacity - 1)) == 0));
            // For 8 entries the bound is 7, so at most 6 are used; for a map without storage it is
            // 1, so none are.
            ASSERT_LT(int64_t(map.Used()), int64_t(capacity) * 3 / 4 + 1);
        }
    }
}

// ---- Shared string ----

using Kestrave::SharedString;

TEST(Containers, SharedStringOwnsAndShares)
{
    SharedString empty;
    EXPECT_STREQ(empty.c_str(), "");
    // A default string has no block and still answers readable empty text.
    EXPECT_EQ(empty.Block(), nullptr);
    EXPECT_EQ(empty.Length(), 0u);

    SharedString owned("hello");
    ASSERT_NE(owned.Block(), nullptr);
    EXPECT_EQ(*owned.Block(), 1);
    EXPECT_STREQ(owned.c_str(), "hello");
    // One allocation holds the count and, directly after it, the text.
    EXPECT_EQ(owned.c_str(), reinterpret_cast<const char*>(owned.Block() + 1));
    EXPECT_EQ(owned.Length(), 5u);
    {
        SharedString copy = owned;
        EXPECT_EQ(copy.c_str(), owned.c_str());
        EXPECT_EQ(*owned.Block(), 2);
        SharedString other("other");
        other = owned; // releases "other"'s block, shares "hello"
        EXPECT_EQ(*owned.Block(), 3);
        // Self-assignment must neither drop a reference nor add one.
        other = other;
        EXPECT_EQ(*owned.Block(), 3);
    }
    EXPECT_EQ(*owned.Block(), 1);

    SharedString fromNull(static_cast<const char*>(nullptr));
    // Unlike the default string, one made from null owns a block, which holds empty text.
    EXPECT_NE(fromNull.Block(), nullptr);
    EXPECT_STREQ(fromNull.c_str(), "");

    std::string source("abc\0def", 7);
    SharedString fromStd(source);
    // All seven characters and the terminator are copied, past the embedded zero, but Length stops
    // at that zero and answers 3.
    EXPECT_EQ(std::memcmp(fromStd.c_str(), "abc\0def", 8), 0);
    EXPECT_EQ(fromStd.Length(), 3u);
}

TEST(Containers, SharedStringBorrows)
{
    const char* text = "borrowed";
    // Nothing is copied or counted, so the text must outlive this string and every copy of it.
    SharedString borrowed(text, SharedString::kBorrow);
    EXPECT_EQ(borrowed.c_str(), text);
    EXPECT_EQ(borrowed.Block(), nullptr);

    SharedString second("owned");
    // The assignment gives up the block of "owned" and borrows the pointer; copies of a borrowed
    // string borrow too.
    second = borrowed;
    EXPECT_EQ(second.c_str(), text);
    EXPECT_EQ(second.Block(), nullptr);
    SharedString third(borrowed);
    EXPECT_EQ(third.c_str(), text);

    SharedString borrowedNull(nullptr, SharedString::kBorrow);
    EXPECT_STREQ(borrowedNull.c_str(), "");
}

TEST(Containers, SharedStringAdoptsABlock)
{
    // Four bytes for the count and four for "abc" with its terminator, the layout of the string's
    // own blocks.
    int32_t* block =
        static_cast<int32_t*>(Kestrave::Memory::Allocate(4 + 4, 0, __FILE__, __LINE__, "test"));
    *block = 1;
    std::memcpy(block + 1, "abc", 4);
    {
        SharedString adopted(block, SharedString::kAdopt);
        EXPECT_EQ(adopted.Block(), block);
        // Adopting takes over the reference already counted in the block, so it stays 1.
        EXPECT_EQ(*block, 1);
        EXPECT_STREQ(adopted.c_str(), "abc");
    } // frees the block: the sanitizer reports a leak otherwise
}

// ---- Small buffer ----

TEST(Containers, SmallBufferMovesBetweenInlineAndHeap)
{
    Kestrave::SmallBuffer<uint8_t, 64> buffer;
    EXPECT_TRUE(buffer.IsInline());
    buffer.Resize(10);
    EXPECT_TRUE(buffer.IsInline());
    for (int n = 0; n < 10; ++n)
        buffer[n] = uint8_t(n + 1);

    // Past 64 elements the contents move to the heap, and the ten written so far must come along.
    buffer.Resize(100);
    EXPECT_FALSE(buffer.IsInline());
    EXPECT_EQ(buffer.Size(), 100u);
    for (int n = 0; n < 10; ++n)
        ASSERT_EQ(buffer[n], n + 1);
    for (int n = 10; n < 100; ++n)
        buffer[n] = uint8_t(n + 1);

    const uint8_t* heap = buffer.Data();
    buffer.Resize(100);
    // Resizing to the same size keeps the allocation, so a pointer taken before stays good.
    EXPECT_EQ(buffer.Data(), heap);

    buffer.Resize(200);
    EXPECT_FALSE(buffer.IsInline());
    for (int n = 0; n < 100; ++n)
        ASSERT_EQ(buffer[n], n + 1);

    buffer.Resize(20);
    // Back within 64 elements the first 20 are copied inline and the heap is left, so earlier Data
    // pointers no longer apply.
    EXPECT_TRUE(buffer.IsInline());
    EXPECT_EQ(buffer.Size(), 20u);
    for (int n = 0; n < 20; ++n)
        ASSERT_EQ(buffer[n], n + 1);

    buffer.Resize(0);
    EXPECT_TRUE(buffer.IsInline());

    struct Record
    {
        uint8_t bytes[24];
    };
    // The inline limit counts elements, not bytes: four records fit, the fifth forces the heap.
    Kestrave::SmallBuffer<Record, 4> records(5);
    EXPECT_FALSE(records.IsInline());
    // This is the last of 5 * 24 = 120 bytes, in bounds only if the heap size is scaled by the
    // record size.
    records[4].bytes[23] = 7;
    records.Resize(3);
    EXPECT_TRUE(records.IsInline());
}

// ---- Running average ----

TEST(Containers, AverageOfTheLastSamples)
{
    Kestrave::Average<int32_t> average(3);
    EXPECT_EQ(average.Add(1), 1);
    EXPECT_EQ(average.Add(2), 1); // 3 / 2 truncated
    EXPECT_EQ(average.Add(4), 2); // 7 / 3
    EXPECT_EQ(average.Add(8), 4); // 8, 2, 4: 14 / 3
    // The index is a storage slot, not an age: the fourth sample overwrote slot 0, giving 7 - 1 +
    // 8 = 14.
    EXPECT_EQ(average[0], 8);
    EXPECT_EQ(average[1], 2);
    EXPECT_EQ(average[2], 4);
    EXPECT_EQ(average.Value(), 4);

    Kestrave::Average<double> doubles(2);
    doubles.Add(1.0);
    EXPECT_DOUBLE_EQ(doubles.Add(2.0), 1.5);
    EXPECT_DOUBLE_EQ(doubles.Add(4.0), 3.0);

    // The sum does not overflow 32 bits.
    Kestrave::Average<int32_t> large(3);
    // The sum reaches 6442450941, so it has to be kept in more than 32 bits.
    for (int n = 0; n < 3; ++n)
        large.Add(INT32_MAX);
    EXPECT_EQ(large.Value(), INT32_MAX);
}

TEST(Containers, AverageCopiesAreIndependent)
{
    Kestrave::Average<int32_t> original(3);
    original.Add(3);
    original.Add(6);

    Kestrave::Average<int32_t> copy(original);
    Kestrave::Average<int32_t> assigned(5);
    assigned.Add(100);
    // Assignment replaces the length of 5 and the sample 100 by the source's length and samples,
    // in storage of its own: the later writes to the original must not show.
    assigned = original;
    original.Add(30);
    original[0] = 99;

    for (auto* average : {&copy, &assigned}) {
        EXPECT_EQ(average->Length(), 3);
        EXPECT_EQ(average->Count(), 2);
        // Only the two samples added count: (3 + 6) / 2 is 4, truncated.
        EXPECT_EQ(average->Value(), 4);
        EXPECT_EQ((*average)[0], 3);
        EXPECT_EQ(average->Add(9), 6); // 3, 6, 9
    }
    assigned = assigned;
    EXPECT_EQ(assigned[2], 9);
}

TEST(Containers, AverageBadLengthsAndIndexes)
{
    TestSupport::AssertRecorder recorder;
    Kestrave::Average<int32_t> average(0);
    EXPECT_TRUE(recorder.Saw("length > 0"));
    // A length of 0 is reported and replaced by 1, so the average is simply the latest sample.
    EXPECT_EQ(average.Length(), 1);
    EXPECT_EQ(average.Add(5), 5);
    EXPECT_EQ(average.Add(7), 7);

    recorder.Clear();
    average[-1] = 50;
    EXPECT_TRUE(recorder.Saw("index >= 0"));
    average[1] = 60;
    EXPECT_TRUE(recorder.Saw("index < m_length"));
    // A bad index is reported once and its write lands outside the samples, so slot 0 keeps 7.
    EXPECT_EQ(average[0], 7);
    EXPECT_EQ(recorder.Count(), 2u);
}

} // namespace
