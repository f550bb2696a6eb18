// What the compile flow keeps in the super cache: program entries, program
// records with their stage entries, and GLES stage sources; and how a
// stored value that does not hold what it says is read as a miss.  The
// super cache runs in a directory of the test's own with a writer on the
// setting thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "umd/utils/testsupport/host_allocator.h"
#include "umd/utils/testsupport/log_lines.h"
#include "umd/vulkan/shader/cache/program_cache.h"
#include "umd/vulkan/shader/cache/super_cache.h"
#include "umd/vulkan/shader/cache/super_cache_entries.h"

namespace SuperCacheEntriesTest {

using Bytes = std::vector<uint8_t>;
using Key = char[32];

// Zero fills the whole array and copies at most 31 characters, so each key made here ends in a
// zero byte. The readers take a key's length with strnlen, and a stage key with no terminator is
// one of the damaged values tested below.
void MakeKey(const char* text, Key& key)
{
    std::memset(key, 0, sizeof(key));
    std::strncpy(key, text, sizeof(key) - 1);
}

void Append(Bytes& out, const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

// The bytes go in with the host's own order. The tests that patch a single byte of a length, at
// offsets 36 and 44, count on the low byte coming first.
void AppendU32(Bytes& out, uint32_t v)
{
    Append(out, &v, 4);
}

// A record {slot, 3 zero bytes, size, bytes}.
void AppendRecord(Bytes& out, uint8_t slot, const void* data, uint32_t size)
{
    out.push_back(slot);
    // With these zeros the record header is 8 bytes, so a record that holds a 32-byte key takes 40
    // bytes. The sizes 40, 80, 120 and 204 in the tests are built from that.
    out.insert(out.end(), 3, 0);
    AppendU32(out, size);
    Append(out, data, size);
}

// Builds the 40 bytes in front of a value: the key at 0, the hit word at 32 and the payload length
// at 36. The caller passes the payload as a plain number, which lets a test claim a length that
// the appended bytes do not have. Hit word 0 marks a value that holds the binaries themselves,
// 0xFFFFFFFF a record that holds only keys.
Bytes Header(const Key& key, uint32_t hitWord, uint32_t payload)
{
    Bytes out;
    Append(out, key, 32);
    AppendU32(out, hitWord);
    AppendU32(out, payload);
    return out;
}

// Gives each test an empty super cache in a fresh directory, together with fixed keys and
// binaries. The cache and the ProgramCacheInternal instance are shared by the whole process, so
// both are put back in SetUp and again in TearDown. A test must free what it got through
// m_host.allocator before its body ends, because TearDown counts the live allocations.
class SuperCacheEntries : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the XXXXXX in place, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/krel_suce_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_prefix = m_root + "/";
        // The hooks hold a bare pointer into m_prefix. The string is a member for that reason and
        // must not change or go away while these hooks are in use.
        m_hooks.tmpPrefix = m_prefix.c_str();
        m_hooks.systemPrefix = "/nonexistent/system/";
        m_hooks.presetPath = "/nonexistent/preset";
        // A value has to be readable as soon as the store returns, since the tests call Stored
        // straight after a store without waiting for a writer.
        m_hooks.synchronousWriter = true;
        // The order matters: the hooks must be in place before the directory is chosen from them,
        // and the directory must be chosen before the cache is initialised. The fatal assertions
        // stop the test here rather than let it run against a cache that is not ready.
        SuperCacheTesting::Reset(m_hooks);
        ASSERT_TRUE(SuperCacheChooseDir());
        SuperCacheInit();
        ASSERT_TRUE(SuperCacheIsReady());
        Core::ProgramCacheInternal::RestoreParseProgramCacheFuncs();
        MakeKey("programkeyprogramkeyprogramk=", m_key);
        MakeKey("vertexstagekeyvertexstagekey=", m_stageKeys[0]);
        MakeKey("fragmentstagekeyfragmentsta=", m_stageKeys[1]);
        MakeKey("vertexsourcekeyvertexsource=", m_sourceKeys[0]);
        MakeKey("fragmentsourcekeyfragmentso=", m_sourceKeys[1]);
    }
    void TearDown() override
    {
        Core::ProgramCacheInternal::RestoreParseProgramCacheFuncs();
        // Replaces the hooks that point into m_prefix before the fixture is destroyed, and does so
        // before the directory is deleted from under the cache.
        SuperCacheTesting::Reset(SuperCacheTesting::Hooks{});
        std::error_code ec;
        // Entries may lack owner permissions, which would stop remove_all. The iterator steps into
        // a directory only after the loop body has run for it, so the directory is opened up
        // before its contents are listed. The error_code overloads keep a failure here from
        // throwing out of TearDown.
        for (auto& entry : std::filesystem::recursive_directory_iterator(m_root, ec)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(m_root, ec);
        EXPECT_EQ(m_host.Live(), 0) << "every buffer read was freed";
    }

    // Writes any bytes under a key, well formed or not, without going through the code that builds
    // entries. That is how the tests plant damaged values.
    void Put(const Key& key, const Bytes& value)
    {
        Core::SetCompressedSuperCache(m_host.allocator, key, value.data(), value.size());
    }
    Bytes Stored(const Key& key)
    {
        // The first call passes no buffer and only asks for the size; the second fetches the
        // bytes. An absent key gives size 0 and so an empty vector, which is what the tests mean
        // by "not stored". The strnlen bound keeps a key without a terminator from being read past
        // its 32 bytes.
        Bytes out(SuperCacheGet(key, strnlen(key, 32), nullptr, 0));
        if (!out.empty()) {
            EXPECT_EQ(SuperCacheGet(key, strnlen(key, 32), out.data(), out.size()), out.size());
        }
        return out;
    }
    // A linked VS+FS program: each slot carries its binary and its stage key.
    void LinkedSlots(Core::ShaderSlots& slots)
    {
        // The slot borrows the string's bytes and does not copy them, so m_vertex and m_fragment
        // must stay unchanged while the slots are in use. The stage key goes into the slot's own
        // key field, and a link-time store files the stage under it.
        slots[Core::SHADER_KIND_VERTEX] = {m_vertex.size(), m_vertex.data(), 1, {}};
        std::memcpy(slots[Core::SHADER_KIND_VERTEX].key, m_stageKeys[0], 32);
        slots[Core::SHADER_KIND_FRAGMENT] = {m_fragment.size(), m_fragment.data(), 1, {}};
        std::memcpy(slots[Core::SHADER_KIND_FRAGMENT].key, m_stageKeys[1], 32);
    }
    // Looks up m_key. On success the slots may point into memory held by buffers, so the caller
    // reads the slots first and calls FreeSuperCacheBuffers afterwards.
    ErrorCode Load(Core::ShaderSlots& slots, Core::SuperCacheBuffers& buffers,
                   const Core::CompileInfoCommon& request)
    {
        return Core::LoadFromSuperCache(m_host.allocator, m_key, slots, buffers, request);
    }

    std::string m_root;
    std::string m_prefix;
    SuperCacheTesting::Hooks m_hooks;
    TestSupport::HostAllocator m_host;
    Key m_key;
    // Index 0 is the vertex stage and index 1 the fragment stage. These are not slot numbers: the
    // same two stages sit in slots 0 and 4. m_sourceKeys is laid out the same way.
    Key m_stageKeys[2];
    Key m_sourceKeys[2];
    // The lengths are used as plain numbers in the expected payloads: 13 bytes here and 21 in
    // m_fragment. Changing either text means changing those sums.
    std::string m_vertex = "vertex binary";
    std::string m_fragment = "fragment binary bytes";
};

// The record of a Vulkan VS+FS program and of the same GLES program with
// its two module sources, byte for byte, and what the parser makes of them.
TEST_F(SuperCacheEntries, ProgramRecordExamplesRoundTrip)
{
    Core::ShaderSlots stageKeys{};
    // For a program record the key itself is the slot's data, 32 bytes long, and the slot's key
    // field stays empty. LinkedSlots does it the other way round, with the binary as data and the
    // key in the key field.
    stageKeys[0] = {32, m_stageKeys[0], 0, {}};
    stageKeys[4] = {32, m_stageKeys[1], 0, {}};
    Core::ShaderSlots sourceKeys{};
    sourceKeys[0] = {32, m_sourceKeys[0], 0, {}};
    sourceKeys[4] = {32, m_sourceKeys[1], 0, {}};
    struct Case {
        const char* name;
        const Core::ShaderSlots& second;
        uint32_t length;
    };
    const Core::ShaderSlots none{};
    // Two key records give 40 + 2 * 40 = 120 bytes. The GLES record adds a 4-byte MSRC tag and two
    // more key records: 120 + 4 + 80 = 204. With no source keys the tag is left out as well.
    for (const Case& c : {Case{"Vulkan", none, 120}, Case{"GLES", sourceKeys, 204}}) {
        SCOPED_TRACE(c.name);
        uint8_t* record = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(Core::PipelineCacheCommon::ConvertProgramCacheToBuffer(m_host.allocator, m_key, stageKeys, c.second,
                                                                         record, length),
                  EC_SUCCESS);
        ASSERT_EQ(length, c.length);
        Bytes expected = Header(m_key, 0xFFFFFFFF, c.length - 40);
        AppendRecord(expected, 0, m_stageKeys[0], 32);
        AppendRecord(expected, 4, m_stageKeys[1], 32);
        if (c.length == 204) {
            // MSRC carries no length of its own. The source records run to the end of the payload,
            // which counts the tag and both groups of records: 80 + 4 + 80 = 164.
            Append(expected, "MSRC", 4);
            AppendRecord(expected, 0, m_sourceKeys[0], 32);
            AppendRecord(expected, 4, m_sourceKeys[1], 32);
        }
        EXPECT_EQ(Bytes(record, record + length), expected);

        // Stored with no part 1, the blob is the record; read back, the
        // parser fills the keys of slots 0 and 4 only.
        Core::ProgramCacheInternal::GetInstance().SetProgramCaches(m_host.allocator, m_key,
                                                                   {{{record, length}, {nullptr, 0}}});
        EXPECT_EQ(Stored(m_key), expected);
        char keys[Core::PROGRAM_KEYS_BUFFER_SIZE];
        std::memset(keys, 0, sizeof(keys));
        std::array<void*, 2> outputs = {keys, nullptr};
        ASSERT_EQ(Core::ProgramCacheInternal::GetInstance().GetProgramCaches(m_host.allocator, m_key, outputs),
                  EC_SUCCESS);
        // The expected buffer has 32 bytes per slot, with the stage keys first and the source keys
        // from 448 = 14 * 32 on. The fragment stage key is therefore at 4 * 32 = 128 and its
        // source key at 448 + 128 = 576. Comparing the whole buffer also shows that the other
        // slots stay zero.
        char want[Core::PROGRAM_KEYS_BUFFER_SIZE] = {};
        std::memcpy(want + 0 * 32, m_stageKeys[0], 32);
        std::memcpy(want + 4 * 32, m_stageKeys[1], 32);
        if (c.length == 204) {
            std::memcpy(want + 448 + 0 * 32, m_sourceKeys[0], 32);
            std::memcpy(want + 448 + 4 * 32, m_sourceKeys[1], 32);
        }
        EXPECT_EQ(std::memcmp(keys, want, sizeof(want)), 0);
        // The record was allocated from m_host and belongs to the test. It is freed last because
        // the store and the comparison above still read it.
        m_host.allocator.Free(record);
    }
}

// Part 1 follows the record as the tag BOST, an 8-byte length and the bytes: 4 + 8 + 5 = 17. The
// header's payload stays 40, since it counts only the record, so a reader finds the part by
// looking behind the payload.
TEST_F(SuperCacheEntries, ABostPartGrowsTheBlobBy17AndReachesItsParser)
{
    Bytes record = Header(m_key, 0xFFFFFFFF, 40);
    AppendRecord(record, 0, m_stageKeys[0], 32);
    uint8_t extra[5] = {1, 2, 3, 4, 5};
    Core::ProgramCacheInternal::GetInstance().SetProgramCaches(m_host.allocator, m_key,
                                                               {{{record.data(), record.size()}, {extra, 5}}});
    Bytes expected = record;
    Append(expected, "BOST", 4);
    const uint64_t five = 5;
    Append(expected, &five, 8);
    Append(expected, extra, 5);
    ASSERT_EQ(expected.size(), record.size() + 17);
    EXPECT_EQ(Stored(m_key), expected);

    // Without a parser for it the part is absent; with one, it gets the
    // part's bytes and its output.
    char keys[Core::PROGRAM_KEYS_BUFFER_SIZE] = {};
    std::array<void*, 2> outputs = {keys, nullptr};
    EXPECT_EQ(Core::ProgramCacheInternal::GetInstance().GetProgramCaches(m_host.allocator, m_key, outputs), EC_SUCCESS);
    // The record is still parsed when nobody takes part 1. Only the first 28 characters are
    // compared, which is within the 29 that this key has.
    EXPECT_EQ(std::string(keys, 28), std::string(m_stageKeys[0], 28));
    Bytes seen;
    // The null in the first place leaves the record's own parsing working, as the successful read
    // below shows. The lambda refers to locals of this test, so it must not be called after the
    // test body; TearDown restores the parsers.
    Core::ProgramCacheInternal::SetParseProgramCacheFuncs(
        {nullptr, [&seen](Core::ProgramCachePartBytes part, void* output) {
             seen.assign(part.first, part.first + part.second);
             *static_cast<int*>(output) = 1;
             return EC_FAILURE;  // ignored
         }});
    int called = 0;
    outputs = {keys, &called};
    EXPECT_EQ(Core::ProgramCacheInternal::GetInstance().GetProgramCaches(m_host.allocator, m_key, outputs), EC_SUCCESS);
    EXPECT_EQ(seen, Bytes(extra, extra + 5));
    EXPECT_EQ(called, 1);
}

// Damaged or foreign values under a program key: each is a miss (3) with no
// slot filled and nothing read past the value (the sanitizers watch the
// value's block, which is exactly its size).
TEST_F(SuperCacheEntries, ACorruptValueIsAMissNeverReadPastItsEnd)
{
    // A part-1 parser that reads every byte it is given.
    uint64_t sum = 0;
    Core::ProgramCacheInternal::SetParseProgramCacheFuncs(
        {nullptr, [&sum](Core::ProgramCachePartBytes part, void*) {
             for (unsigned long i = 0; i < part.second; ++i) {
                 // Touching each byte makes a wrong length visible to a sanitizer, and the sum
                 // shows afterwards whether the parser ran and over which bytes.
                 sum += part.first[i];
             }
             return EC_SUCCESS;
         }});
    // Starts a program record with a payload length of the case's choosing. Most cases keep that
    // length in step with the bytes that follow, so that only the one fault named in the case can
    // cause the miss.
    const auto program = [&](uint32_t payload) { return Header(m_key, 0xFFFFFFFF, payload); };
    // The stage the records name is stored, so that only the damage makes
    // a miss: whole, the same record loads.
    const Key& stage = m_stageKeys[0];
    Core::ShaderSlots one{};
    one[0] = {m_vertex.size(), m_vertex.data(), 1, {}};
    uint8_t* entry = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(Core::PipelineCacheCommon::ConvertShadersToBuffer(m_host.allocator, stage, one, entry, length, 0),
              EC_SUCCESS);
    Put(stage, Bytes(entry, entry + length));
    m_host.allocator.Free(entry);
    {
        // The undamaged value: 40 bytes of header, one key record of 40 and a BOST part of 17. It
        // has to load first, otherwise the misses below could come from the setup and would prove
        // nothing.
        Bytes whole = program(40);
        AppendRecord(whole, 0, stage, 32);
        Append(whole, "BOST", 4);
        const uint64_t five = 5;
        Append(whole, &five, 8);
        whole.insert(whole.end(), 5, 1);
        Put(m_key, whole);
        Core::ShaderSlots slots{};
        Core::SuperCacheBuffers buffers(m_host.allocator);
        ASSERT_EQ(Load(slots, buffers, Core::CompileInfo{}), EC_SUCCESS);
        EXPECT_EQ(slots[0].size, m_vertex.size());
        // The part is five bytes of value 1, so 5 means that the parser ran over the part exactly
        // once.
        EXPECT_EQ(sum, 5u);
        Core::FreeSuperCacheBuffers(m_host.allocator, buffers);
    }
    struct Case {
        const char* name;
        Bytes value;
    };
    std::vector<Case> cases;
    cases.push_back({"shorter than a header", Bytes(39, 0xFF)});
    {
        // The header claims 80 bytes but only one record of 40 follows, so the payload would end
        // at 120 in a value of 80 bytes.
        Bytes v = program(80);
        AppendRecord(v, 0, stage, 32);
        cases.push_back({"payload past the end", v});
    }
    {
        Bytes v = program(40);
        // The keys buffer has room for 14 slots, 0 to 13. Slot 14 is the first number outside, and
        // its stage key would land where the source keys begin.
        AppendRecord(v, 14, stage, 32);
        cases.push_back({"slot 14", v});
    }
    {
        // The payload is 8 + 31 = 39, so all lengths agree and only the size of the key is wrong.
        Bytes v = program(39);
        AppendRecord(v, 0, stage, 31);
        cases.push_back({"a key of 31 bytes", v});
    }
    {
        Bytes v = program(44);
        AppendRecord(v, 0, stage, 32);
        // Four bytes are left after the first record, half of the 8 that a record header needs.
        // The payload of 44 counts them, so they are part of the record and not trailing bytes.
        v.insert(v.end(), {0, 0, 0, 0});
        cases.push_back({"a record header cut short", v});
    }
    {
        Bytes v = program(40);
        AppendRecord(v, 0, stage, 32);
        // Offset 40 is where the record starts and 4 more is the low byte of its size. It now says
        // 33 where 32 bytes remain.
        v[40 + 4] = 33;  // the record claims one byte more than the part holds
        cases.push_back({"a record past its part", v});
    }
    {
        Bytes v = program(44);
        Append(v, "MSRC", 4);
        AppendRecord(v, 0, stage, 32);
        v.resize(v.size() - 4);
        // The payload is lowered to the shortened length, 80 - 40 = 40, so that the header is
        // right again. The fault left is inside the source group: its record claims 32 bytes and
        // only 28 remain.
        v[36] = static_cast<uint8_t>(v.size() - 40);
        cases.push_back({"a source record past its part", v});
    }
    {
        Bytes v = program(40);
        AppendRecord(v, 0, stage, 32);
        Append(v, "BOST", 4);
        // The tag is there, but only 7 of the 8 length bytes are. Reading the length without
        // checking the remaining size would run one byte past the value.
        v.insert(v.end(), 7, 0);
        cases.push_back({"a part length cut short", v});
    }
    {
        Bytes v = program(40);
        AppendRecord(v, 0, stage, 32);
        Append(v, "BOST", 4);
        v.insert(v.end(), 8, 0);
        cases.push_back({"a part of length 0", v});
    }
    {
        Bytes v = program(40);
        AppendRecord(v, 0, stage, 32);
        Append(v, "BOST", 4);
        const uint64_t six = 6;
        // The part says 6 bytes and 5 follow. The parser above would read the byte past the end if
        // it were handed the claimed length.
        Append(v, &six, 8);
        v.insert(v.end(), 5, 0);
        cases.push_back({"a part past the blob", v});
    }
    {
        Bytes v = program(40);
        Key unterminated;
        // All 32 bytes are filled, so no zero ends the key. The record is otherwise well formed,
        // with the size it should have.
        std::memset(unterminated, 'k', sizeof(unterminated));
        AppendRecord(v, 0, unterminated, 32);
        cases.push_back({"an unterminated stage key", v});
    }
    {
        // With hit word 0 the records hold binaries. The payload is right for the full record, 8 +
        // 12 = 20, and then the last byte is dropped.
        Bytes v = Header(m_key, 0, 20);
        AppendRecord(v, 0, "abcdefghijkl", 12);
        v.resize(v.size() - 1);
        cases.push_back({"a program entry cut short", v});
    }
    {
        Bytes v = Header(m_key, 0, 8);
        AppendRecord(v, 2, "", 0);
        cases.push_back({"a program entry with an empty record", v});
    }
    {
        Bytes v(64);
        for (size_t i = 0; i < v.size(); ++i) {
            // A fixed pattern gives the same bytes on each run. Its first byte is 11, so it does
            // not even begin with the program key.
            v[i] = static_cast<uint8_t>(i * 37 + 11);
        }
        cases.push_back({"foreign bytes", v});
    }
    Core::CompileInfo request;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put(m_key, c.value);
        // Confirms that the damaged bytes really are in the cache. Without this a refused store
        // would also give EC_FAILURE below, and the case would pass without testing the reader.
        ASSERT_EQ(Stored(m_key), c.value);
        Core::ShaderSlots slots{};
        Core::SuperCacheBuffers buffers(m_host.allocator);
        EXPECT_EQ(Load(slots, buffers, request), EC_FAILURE);
        for (const Core::ShaderBinary& slot : slots) {
            EXPECT_EQ(slot.size, 0u);
        }
        // Buffers are freed after a miss too, so that the live count in TearDown holds whatever
        // the load had read before it gave up.
        Core::FreeSuperCacheBuffers(m_host.allocator, buffers);
    }
}

// An empty record spoils the whole entry: the record for slot 4 is sound, yet slot 4 stays empty
// and the load fails. The log must name slot 2, the one at fault.
TEST_F(SuperCacheEntries, AnEmptyRecordNamesItsSlot)
{
    Bytes v = Header(m_key, 0, 8 + 8 + 4);
    AppendRecord(v, 2, "", 0);
    AppendRecord(v, 4, "four", 4);
    Put(m_key, v);
    Core::ShaderSlots slots{};
    Core::SuperCacheBuffers buffers(m_host.allocator);
    TestSupport::LogLines log;
    EXPECT_EQ(Load(slots, buffers, Core::CompileInfo{}), EC_FAILURE);
    const std::string text = log.Text();
    EXPECT_NE(text.find("VULKAN: shader 2 cache size is zero."), std::string::npos) << text;
    EXPECT_NE(text.find("VULKAN: Super Cache load fail, binary is zero."), std::string::npos) << text;
    EXPECT_EQ(slots[4].size, 0u);
    Core::FreeSuperCacheBuffers(m_host.allocator, buffers);
}

// Values that are whole: bytes after part 0 that are no part, and a record
// without records.
TEST_F(SuperCacheEntries, TrailingBytesAndEmptyRecordsAreRead)
{
    Bytes v = Header(m_key, 0xFFFFFFFF, 0);
    Append(v, "XOST", 4);
    Put(m_key, v);
    char keys[Core::PROGRAM_KEYS_BUFFER_SIZE];
    // The fill is a non-zero value so that a parser that clears or writes the buffer would be
    // noticed.
    std::memset(keys, 0x5A, sizeof(keys));
    std::array<void*, 2> outputs = {keys, nullptr};
    EXPECT_EQ(Core::ProgramCacheInternal::GetInstance().GetProgramCaches(m_host.allocator, m_key, outputs), EC_SUCCESS);
    EXPECT_EQ(keys[0], 0x5A) << "no record, no key";
    Core::ShaderSlots slots{};
    Core::SuperCacheBuffers buffers(m_host.allocator);
    // Success here means only that the value was readable. The record names no stages, so a caller
    // cannot take EC_SUCCESS as a sign that a slot was filled.
    EXPECT_EQ(Load(slots, buffers, Core::CompileInfo{}), EC_SUCCESS);
    Core::FreeSuperCacheBuffers(m_host.allocator, buffers);
}

// A program entry (hit word 0): one value, slots pointing into it.
TEST_F(SuperCacheEntries, AProgramEntryRoundTrips)
{
    Core::ShaderSlots slots{};
    LinkedSlots(slots);
    // The 0 asks for a single value with the binaries inside, while the link-time tests pass 1.
    // The slots carry stage keys here as well, so it is the flag and not the keys that decides.
    Core::StoreToSuperCache(m_host.allocator, m_key, slots, 0, Core::CompileInfo{});
    // The records are packed without padding: 8 + 13 for the vertex stage and 8 + 21 for the
    // fragment stage, 50 bytes in all.
    Bytes expected = Header(m_key, 0, 8 + 13 + 8 + 21);
    AppendRecord(expected, 0, m_vertex.data(), 13);
    AppendRecord(expected, 4, m_fragment.data(), 21);
    EXPECT_EQ(Stored(m_key), expected);
    EXPECT_EQ(Stored(m_stageKeys[0]).size(), 0u) << "no stage entries without link-time flags";

    Core::ShaderSlots loaded{};
    Core::SuperCacheBuffers buffers(m_host.allocator);
    ASSERT_EQ(Load(loaded, buffers, Core::CompileInfo{}), EC_SUCCESS);
    ASSERT_EQ(buffers.Size(), 1u);
    EXPECT_EQ(std::string(static_cast<const char*>(loaded[0].data), loaded[0].size), m_vertex);
    EXPECT_EQ(std::string(static_cast<const char*>(loaded[4].data), loaded[4].size), m_fragment);
    EXPECT_EQ(loaded[4].type, Core::SHADER_BINARY_COMPILED);
    // The fragment binary starts at 40 + 8 + 13 + 8 = 69 in the one buffer. The slot points there
    // and has no copy, so freeing the buffers ends the life of the slot's data.
    EXPECT_EQ(loaded[4].data, static_cast<const uint8_t*>(buffers[0]) + 40 + 8 + 13 + 8);
    Core::FreeSuperCacheBuffers(m_host.allocator, buffers);
}

// A link-time program: a record under the program key, each stage under
// its own key; loading it back gives the stages and the module source keys.
TEST_F(SuperCacheEntries, ALinkTimeProgramIsStoredByItsStagesKeys)
{
    char vertexOut[32];
    char fragmentOut[32];
    std::memset(vertexOut, 0x11, sizeof(vertexOut));
    std::memset(fragmentOut, 0x11, sizeof(fragmentOut));
    Core::CompileInfoGles request;
    Core::ShaderModuleInfo vs;
    vs.keyOutput = vertexOut;
    // keyOutput is used in both directions. The store reads the source keys from it to write the
    // MSRC group, and a later load writes the keys back through the same pointer.
    std::memcpy(vertexOut, m_sourceKeys[0], 32);
    request.m_shaderModules.Set(Core::SHADER_KIND_VERTEX, vs);
    Core::ShaderModuleInfo fs;
    fs.keyOutput = fragmentOut;
    std::memcpy(fragmentOut, m_sourceKeys[1], 32);
    request.m_shaderModules.Set(Core::SHADER_KIND_FRAGMENT, fs);

    Core::ShaderSlots slots{};
    LinkedSlots(slots);
    Core::StoreToSuperCache(m_host.allocator, m_key, slots, 1, request);
    // 204 is the size of a record with both source keys, which shows that the keys were taken from
    // the request.
    EXPECT_EQ(Stored(m_key).size(), 204u);
    Bytes vertexEntry = Header(m_stageKeys[0], 0, 8 + 13);
    AppendRecord(vertexEntry, 0, m_vertex.data(), 13);
    EXPECT_EQ(Stored(m_stageKeys[0]), vertexEntry);
    EXPECT_EQ(Stored(m_stageKeys[1]).size(), 40u + 8 + 21);

    // The buffers still hold the right keys from the store. Clearing them is what makes the
    // comparison after the load prove that the load wrote them.
    std::memset(vertexOut, 0, sizeof(vertexOut));
    std::memset(fragmentOut, 0, sizeof(fragmentOut));
    Core::ShaderSlots loaded{};
    Core::SuperCacheBuffers buffers(m_host.allocator);
    ASSERT_EQ(Load(loaded, buffers, request), EC_SUCCESS);
    EXPECT_EQ(buffers.Size(), 3u) << "the record and two stage entries";
    EXPECT_EQ(std::string(static_cast<const char*>(loaded[0].data), loaded[0].size), m_vertex);
    EXPECT_EQ(std::string(static_cast<const char*>(loaded[4].data), loaded[4].size), m_fragment);
    EXPECT_EQ(std::string(vertexOut, 32), std::string(m_sourceKeys[0], 32));
    EXPECT_EQ(std::string(fragmentOut, 32), std::string(m_sourceKeys[1], 32));
    Core::FreeSuperCacheBuffers(m_host.allocator, buffers);

    // A source key for a stage the request lacks is logged, not written.
    Core::CompileInfoGles vertexOnly;
    // The stored record still names a fragment source, but this request has no fragment module to
    // receive its key. That costs one warning and the load succeeds all the same.
    vertexOnly.m_shaderModules.Set(Core::SHADER_KIND_VERTEX, vs);
    TestSupport::LogLines log;
    ASSERT_EQ(Load(loaded, buffers, vertexOnly), EC_SUCCESS);
    EXPECT_EQ(log.Count("CORE", "WARNING", "The shaderModule is not existed."), 1);
    Core::FreeSuperCacheBuffers(m_host.allocator, buffers);
}

// A stage entry that is already present under its key is kept, even though its bytes differ here.
// The old text is 12 bytes long and the new one 13, so an overwrite would show. The program record
// and the missing fragment entry are still written.
TEST_F(SuperCacheEntries, StageEntriesAlreadyStoredAreNotWrittenAgain)
{
    const std::string older = "older vertex";
    Core::ShaderSlots one{};
    one[0] = {older.size(), older.data(), 1, {}};
    uint8_t* entry = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(Core::PipelineCacheCommon::ConvertShadersToBuffer(m_host.allocator, m_stageKeys[0], one, entry, length, 0),
              EC_SUCCESS);
    const Bytes held(entry, entry + length);
    m_host.allocator.Free(entry);
    Put(m_stageKeys[0], held);

    Core::ShaderSlots slots{};
    LinkedSlots(slots);
    Core::StoreToSuperCache(m_host.allocator, m_key, slots, 1, Core::CompileInfo{});
    EXPECT_EQ(Stored(m_key).size(), 120u);
    EXPECT_EQ(Stored(m_stageKeys[0]), held);
    EXPECT_EQ(Stored(m_stageKeys[1]).size(), 40u + 8 + 21);
}

// A record naming a stage the super cache no longer holds: nothing is left,
// neither slots nor buffers.
TEST_F(SuperCacheEntries, ARecordWhoseStageIsGoneLeavesNothing)
{
    Bytes record = Header(m_key, 0xFFFFFFFF, 80);
    AppendRecord(record, 0, m_stageKeys[0], 32);
    AppendRecord(record, 4, m_stageKeys[1], 32);
    // The record is sound and names two stages, of which only the vertex stage is stored below.
    // The load can find one and not the other, and must then give back what it had already read.
    Put(m_key, record);
    Core::ShaderSlots one{};
    one[0] = {m_vertex.size(), m_vertex.data(), 1, {}};
    uint8_t* entry = nullptr;
    uint64_t length = 0;
    ASSERT_EQ(Core::PipelineCacheCommon::ConvertShadersToBuffer(m_host.allocator, m_stageKeys[0], one, entry, length, 0),
              EC_SUCCESS);
    Put(m_stageKeys[0], Bytes(entry, entry + length));
    m_host.allocator.Free(entry);

    Core::ShaderSlots slots{};
    Core::SuperCacheBuffers buffers(m_host.allocator);
    EXPECT_EQ(Load(slots, buffers, Core::CompileInfo{}), EC_FAILURE);
    // There is no FreeSuperCacheBuffers call in this test. The load has to release its buffers
    // itself when it fails, and the live count in TearDown checks that it did.
    EXPECT_EQ(buffers.Size(), 0u);
    for (const Core::ShaderBinary& slot : slots) {
        EXPECT_EQ(slot.size, 0u);
    }
}

// A single-stage GLES compile stores its vertex and fragment sources (hit
// word 1) under their source keys; other stages and linked requests none.
TEST_F(SuperCacheEntries, GlesStageSourcesAreStoredOnceUnderTheirKeys)
{
    const std::string sources[3] = {"vertex source", "geometry source", "fragment source"};
    char keys[3][32];
    Core::CompileInfoGles request;
    const Core::ShaderKind kinds[3] = {Core::SHADER_KIND_VERTEX, Core::SHADER_KIND_GEOMETRY,
                                       Core::SHADER_KIND_FRAGMENT};
    for (int i = 0; i < 3; ++i) {
        std::memset(keys[i], 0, 32);
        std::snprintf(keys[i], 32, "sourcekey%d", i);
        Core::ShaderModuleInfo module;
        module.source = {sources[i].size(), sources[i].data(), 0, {}};
        module.keyOutput = keys[i];
        request.m_shaderModules.Set(kinds[i], module);
    }
    // The copy shares the source and key pointers with request, so both name the same cache keys.
    // The linked request has to go first: once request has stored its sources, the check that
    // nothing was stored could no longer hold.
    Core::CompileInfoGles linked = request;
    linked.m_linkProgram = true;
    Core::StoreStageSources(m_host.allocator, linked);
    EXPECT_EQ(Stored(keys[0]).size(), 0u) << "linked";

    Core::StoreStageSources(m_host.allocator, request);
    for (int i : {0, 2}) {
        Core::ShaderSlots slots{};
        void* data = nullptr;
        ASSERT_EQ(Core::GetShaderSourceResultFromSuperCache(m_host.allocator, keys[i], slots, data), EC_SUCCESS) << i;
        EXPECT_EQ(std::string(static_cast<const char*>(slots[kinds[i]].data), slots[kinds[i]].size), sources[i]);
        // The load hands the allocation to the caller through data. It is freed only after the
        // slot's text has been compared.
        m_host.allocator.Free(data);
    }
    EXPECT_EQ(Stored(keys[1]).size(), 0u) << "geometry";
}

TEST_F(SuperCacheEntries, WithTheSuperCacheOffLoadsMissAndStoresDoNothing)
{
    // Default hooks leave the cache not ready, which undoes what SetUp did. Both kinds of store
    // are then tried, and neither they nor the load may fail in any way other than a plain miss.
    SuperCacheTesting::Reset(SuperCacheTesting::Hooks{});
    ASSERT_FALSE(SuperCacheIsReady());
    Core::ShaderSlots slots{};
    LinkedSlots(slots);
    Core::StoreToSuperCache(m_host.allocator, m_key, slots, 1, Core::CompileInfo{});
    Core::StoreToSuperCache(m_host.allocator, m_key, slots, 0, Core::CompileInfo{});
    Core::ShaderSlots loaded{};
    Core::SuperCacheBuffers buffers(m_host.allocator);
    EXPECT_EQ(Load(loaded, buffers, Core::CompileInfo{}), EC_FAILURE);
    EXPECT_EQ(buffers.Size(), 0u);
}

// The instance keeps its own copy of a part; a second part for the same
// key and index replaces (and frees) the first.
TEST(ProgramCacheInternalTest, APartKeptTwiceKeepsTheSecondCopy)
{
    // This test uses no fixture and needs no super cache directory. The instance outlives the test
    // and may keep the part, so the key is one that no other test here uses.
    Key key;
    MakeKey("partkeypartkeypartkeypartkey=", key);
    auto& instance = Core::ProgramCacheInternal::GetInstance();
    unsigned char first[3] = {1, 2, 3};
    unsigned char second[5] = {9, 8, 7, 6, 5};
    instance.SetProgramCachePartInfo(key, {first, 3}, Core::PROGRAM_CACHE_PART_BOST);
    // Changing the caller's array after the call shows whether the instance kept a pointer or its
    // own bytes; the held byte must still be 1.
    first[0] = 0;
    Core::ProgramCachePartBytes held = instance.GetProgramCachePartInfo(key, Core::PROGRAM_CACHE_PART_BOST);
    ASSERT_EQ(held.second, 3u);
    EXPECT_NE(held.first, first);
    EXPECT_EQ(held.first[0], 1) << "a copy";
    instance.SetProgramCachePartInfo(key, {second, 5}, Core::PROGRAM_CACHE_PART_BOST);
    // The pointer has to be fetched again, because the bytes that held pointed to were freed when
    // the second part replaced them.
    held = instance.GetProgramCachePartInfo(key, Core::PROGRAM_CACHE_PART_BOST);
    ASSERT_EQ(held.second, 5u);
    EXPECT_EQ(Bytes(held.first, held.first + 5), Bytes(second, second + 5));
    // Parts are kept by key and index. Setting the BOST part does not create a record part, and
    // asking for one that was not set gives a null pointer.
    EXPECT_EQ(instance.GetProgramCachePartInfo(key, Core::PROGRAM_CACHE_PART_RECORD).first, nullptr);
}

}  // namespace SuperCacheEntriesTest
