/*
 * Checks the translation between objects and the packed binary blocks of a driver, and the
 * zero-run packing used to send such blocks. The fixture parses a MOF text into classes and offers
 * a resolver over them, which the decoder and encoder use to find embedded classes. Decoding tests
 * build a block with helpers, assert its size and then read values back by property name; encoding
 * tests compare whole byte strings or sizes. Truncated blocks, false counts and values that don't
 * fit must be refused with an error, not decoded in part.
 */
#include <gtest/gtest.h>

#include "kaldo_mof.h"
#include "wmi/block_codec.h"
#include "wmi/mof.h"
#include "wmi/wire.h"

namespace {

using wmitest::Bytes;

class Codec : public ::testing::Test {
protected:
    Codec() {
        auto r = wmi::ParseMof(wmitest::kKaldoMof, "root\\wmi");
        EXPECT_TRUE(r.ok) << r.error.Text();
        for (auto& c : r.classes) classes.push_back(std::make_shared<const wmi::Class>(std::move(c)));
        // Captures this and searches the fixture's own vector, ignoring case, so the resolver is
        // good only while the fixture lives. An unknown name gives null.
        resolve = [this](std::string_view n) -> wmi::ClassPtr {
            for (const auto& c : classes)
                if (wmi::EqualNoCase(c->name, n)) return c;
            return nullptr;
        };
    }
    // Gives null on failure and copies the message if the caller asked for it. The instance name
    // is fixed here and passed beside the block; the LUN test expects it back in InstanceName. An
    // unknown class would be dereferenced, so cls must be in the MOF.
    wmi::ObjectPtr Decode(const std::string& cls, const std::vector<uint8_t>& block, std::string* error = nullptr) {
        wmi::ClassPtr c = resolve(cls);
        wmi::ObjectPtr o;
        std::string e;
        if (!wmi::DecodeBlock(*c, c, block, resolve, u"MPIO\\Disk0_0", &o, &e)) {
            if (error) *error = e;
            return nullptr;
        }
        return o;
    }
    // std::get throws if the value holds another alternative, so these three readers check the
    // kind of a value as well as its content.
    static uint64_t Int(const wmi::Object& o, const char* p) { return std::get<uint64_t>(o.Get(p)->v); }
    static std::u16string Str(const wmi::Object& o, const char* p) { return std::get<std::u16string>(o.Get(p)->v); }
    static bool Bool(const wmi::Object& o, const char* p) { return std::get<bool>(o.Get(p)->v); }

    std::vector<wmi::ClassPtr> classes;
    wmi::ClassResolver resolve;
};

TEST_F(Codec, LunBlockWithTwoPathsDecodesAtItsOffsets) {
    auto p1 = wmitest::PathRecord(0x02000000, 0x02000001, 1, 2, 0, u"fc0", 5);
    auto p2 = wmitest::PathRecord(0x03000000, 0x03000001, 2, 3, 0, u"fc1");
    // The sizes are asserted before decoding, so a wrong helper shows up here and not as a
    // puzzling value further down. With two paths the block is 1084 + 792 = 1876 bytes.
    ASSERT_EQ(p1.size(), 396u);
    auto block = wmitest::LunBlock(u"P3xyz", 8, {p1, p2});
    ASSERT_EQ(block.size(), 1084u + 2 * 396u);
    auto lun = Decode("ZANTOR_LUNINFO", block);
    ASSERT_TRUE(lun);
    EXPECT_EQ(Str(*lun, "InstanceName"), u"MPIO\\Disk0_0");
    EXPECT_TRUE(Bool(*lun, "Active"));
    EXPECT_EQ(Str(*lun, "FilerName"), u"filer1");
    EXPECT_EQ(Str(*lun, "PartnerName"), u"filer2");
    EXPECT_EQ(Str(*lun, "KaldoVersionString"), u"7.3.1");
    EXPECT_EQ(Str(*lun, "LunPath"), u"/vol/vol1/lun0");
    EXPECT_EQ(Str(*lun, "SerialNumber"), u"P3xyz");
    // Needs 34 bits, so a decoder that read only the low half would give 0x80000000.
    EXPECT_EQ(Int(*lun, "LunSize"), 0x280000000ull);
    EXPECT_EQ(Int(*lun, "LunState"), 1u);
    EXPECT_EQ(Int(*lun, "CFMode"), 1u);
    EXPECT_EQ(Int(*lun, "ZantorLoadBalancePolicy"), 8u);
    EXPECT_EQ(Int(*lun, "KaldoVersion"), 0x00070301u);
    const auto& key = std::get<wmi::Value::Array>(lun->Get("ReservationKey")->v);
    ASSERT_EQ(key.size(), 8u);
    // The first and last elements are enough to catch an array that starts or ends at the wrong
    // byte.
    EXPECT_EQ(std::get<uint64_t>(key[0].v), 1u);
    EXPECT_EQ(std::get<uint64_t>(key[7].v), 8u);
    EXPECT_FALSE(Bool(*lun, "Reserved"));
    EXPECT_EQ(Int(*lun, "NumberOfPaths"), 2u);
    const auto& paths = std::get<wmi::Value::Array>(lun->Get("Paths")->v);
    ASSERT_EQ(paths.size(), 2u);
    const wmi::Object& a = *std::get<wmi::ObjectPtr>(paths[0].v);
    const wmi::Object& b = *std::get<wmi::ObjectPtr>(paths[1].v);
    EXPECT_EQ(Int(a, "DsmId"), 0x02000000u);
    EXPECT_EQ(Int(a, "PathId"), 0x02000001u);
    const wmi::Object& perf = *std::get<wmi::ObjectPtr>(a.Get("PerformanceData")->v);
    EXPECT_EQ(Int(perf, "NumberReads"), 100u);
    EXPECT_EQ(Int(perf, "QueueDepth"), 700u);
    // From the second record, which begins at 1084 + 396 = 1480. Its values differ from the first
    // record's, so a decoder that read the first one twice would fail.
    const wmi::Object& scsi = *std::get<wmi::ObjectPtr>(b.Get("ScsiAddress")->v);
    EXPECT_EQ(Int(scsi, "PortNumber"), 3u);
    EXPECT_EQ(Int(scsi, "TargetId"), 1u);
    EXPECT_EQ(Int(a, "PathState"), 1u);
    EXPECT_EQ(Int(b, "PathState"), 2u);
    EXPECT_EQ(Int(a, "Protocol"), 1u);
    EXPECT_TRUE(Bool(a, "PrimaryPath"));
    EXPECT_FALSE(Bool(b, "PrimaryPath"));
    EXPECT_EQ(Int(a, "PathWeight"), 5u);
    EXPECT_EQ(std::get<uint64_t>(std::get<wmi::Value::Array>(a.Get("TargetFcpNodename")->v)[1].v), 0x51u);
    EXPECT_EQ(std::get<uint64_t>(std::get<wmi::Value::Array>(a.Get("TargetFcpPortname")->v)[7].v), 0x27u);
    EXPECT_EQ(Int(a, "TargetPortalGroupId"), 7u);
    EXPECT_EQ(Int(a, "TargetTCPPortNumber"), 3260u);
    EXPECT_EQ(Int(a, "TargetIPv4Address"), 0x0100000Au);
    EXPECT_EQ(std::get<wmi::Value::Array>(a.Get("TargetIPv6Address")->v).size(), 16u);
    EXPECT_EQ(Str(b, "TargetAdapterName"), u"fc1");
    EXPECT_EQ(Str(b, "TargetiSCSINodeName"), u"iqn.1992-08.com.korvel:sn.1");
    // An empty string must come back as empty text; a null value would make Str throw.
    EXPECT_EQ(Str(b, "TargetiSCSIAdapterName"), u"");
}

TEST_F(Codec, LunWithoutPathsIs1084Bytes) {
    auto block = wmitest::LunBlock(u"S", 4, {});
    ASSERT_EQ(block.size(), 1084u);
    auto lun = Decode("ZANTOR_LUNINFO", block);
    ASSERT_TRUE(lun);
    EXPECT_EQ(Int(*lun, "NumberOfPaths"), 0u);
    // No paths means an empty array, not null, since std::get would throw on null.
    EXPECT_TRUE(std::get<wmi::Value::Array>(lun->Get("Paths")->v).empty());
}

TEST_F(Codec, ShortOrInconsistentBlocksAreRefused) {
    auto full = wmitest::LunBlock(u"S", 4, {wmitest::PathRecord(1, 2, 1, 0, 0, u"a")});
    // Every cut inside the block's items is refused, never read past.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{131}, size_t{1047}, size_t{1083}, size_t{1084}, full.size() - 1}) {
        std::vector<uint8_t> b(full.begin(), full.begin() + static_cast<long>(cut));
        std::string error;
        EXPECT_FALSE(Decode("ZANTOR_LUNINFO", b, &error)) << cut;
        EXPECT_FALSE(error.empty());
    }
    // A path count the block cannot hold.
    auto big = full;
    // Bytes 1080 to 1083 hold the path count, which becomes 0xFFFFFFFF. The message must contain
    // "claims", to show that the count itself was refused and not some later read.
    big[1080] = 0xFF;
    big[1081] = 0xFF;
    big[1082] = 0xFF;
    big[1083] = 0xFF;
    std::string error;
    EXPECT_FALSE(Decode("ZANTOR_LUNINFO", big, &error));
    EXPECT_NE(error.find("claims"), std::string::npos) << error;
    // A string count running past the end.
    auto longString = full;
    // The first string's count becomes 0xFFFE, 65534 bytes in a block of 1480. The number is even,
    // so it can't be refused merely for splitting a UTF-16 unit.
    longString[0] = 0xFE;
    longString[1] = 0xFF;
    EXPECT_FALSE(Decode("ZANTOR_LUNINFO", longString));
}

TEST_F(Codec, StringHoldsItsCountThenText) {
    // "abc" in FilerName: count 130, six bytes of text, 124 zeros.
    auto block = wmitest::LunBlock(u"S", 4, {});
    Bytes abc;
    abc.Str(u"abc", 130);
    // Replaces exactly the first 132 bytes, the two-byte count and its 130 bytes, so nothing
    // behind them moves.
    std::copy(abc.b.begin(), abc.b.end(), block.begin());
    ASSERT_EQ(block[0], 130);
    ASSERT_EQ(block[2], 'a');
    // Each character takes two bytes after the count, so the third stands at 2 + 2 * 2 = 6 and the
    // first zero after the text at 8.
    ASSERT_EQ(block[6], 'c');
    ASSERT_EQ(block[8], 0);
    auto lun = Decode("ZANTOR_LUNINFO", block);
    ASSERT_TRUE(lun);
    EXPECT_EQ(Str(*lun, "FilerName"), u"abc");
}

TEST_F(Codec, ZantorBlockEncodesTo48Bytes) {
    wmi::ClassPtr c = resolve("ZANTOR");
    auto o = wmi::Object::NewInstance(c);
    const char* names[] = {"DefaultLoadBalancePolicy", "InquiryRetryCount", "InquiryTimeout", "ReservationTimeout",
                           "ReservationRetryInterval"};
    for (uint64_t i = 0; i < 5; ++i) o->Set(names[i], wmi::Value::Int(i + 1));
    wmi::Value::Array key;
    for (uint64_t i = 0; i < 8; ++i) key.push_back(wmi::Value::Int(0xA0 + i));
    o->Set("ReservationKey", wmi::Value::Arr(key));
    o->Set("PathVerificationRetryCount", wmi::Value::Int(6));
    o->Set("PathVerificationTimeout", wmi::Value::Int(7));
    o->Set("EventLogLevel", wmi::Value::Int(8));
    o->Set("RebalanceGuardTime", wmi::Value::Int(0xFFFFFFFF));
    std::vector<uint8_t> out;
    std::string error;
    ASSERT_TRUE(wmi::EncodeBlock(*o, resolve, &out, &error)) << error;
    Bytes want;
    want.U32(1).U32(2).U32(3).U32(4).U32(5);
    for (uint8_t i = 0; i < 8; ++i) want.U8(static_cast<uint8_t>(0xA0 + i));
    // Five numbers, eight key bytes and five more numbers make 20 + 8 + 20 = 48. Nothing set above
    // accounts for the 0 at offset 40: what is left unset goes out as zeros.
    want.U32(6).U32(7).U32(8).U32(0).U32(0xFFFFFFFF);
    ASSERT_EQ(want.b.size(), 48u);
    EXPECT_EQ(out, want.b);

    auto back = Decode("ZANTOR", out);
    ASSERT_TRUE(back);
    // The largest 32-bit value must come back unsigned, not widened as -1.
    EXPECT_EQ(Int(*back, "RebalanceGuardTime"), 0xFFFFFFFFu);
}

TEST_F(Codec, EncodingRefusesWhatTheBlockCannotCarry) {
    wmi::ClassPtr lun = resolve("ZANTOR_LUNINFO");
    // One object serves the whole test. Each step repairs the last problem before adding the next,
    // so every refusal has a single cause.
    auto o = wmi::Object::NewInstance(lun);
    std::vector<uint8_t> out;
    std::string error;
    o->Set("SerialNumber", wmi::Value::Str(std::u16string(65, u'x')));  // MaxLen(64)
    EXPECT_FALSE(wmi::EncodeBlock(*o, resolve, &out, &error));
    EXPECT_NE(error.find("longer"), std::string::npos) << error;
    o->Set("SerialNumber", wmi::Value::Str(std::u16string(64, u'x')));
    // Three paths are announced and none supplied, and the encoder must not settle the
    // disagreement by itself.
    o->Set("NumberOfPaths", wmi::Value::Int(3));
    o->Set("Paths", wmi::Value::Arr({}));
    EXPECT_FALSE(wmi::EncodeBlock(*o, resolve, &out, &error));
    o->Set("NumberOfPaths", wmi::Value::Int(0));
    EXPECT_TRUE(wmi::EncodeBlock(*o, resolve, &out, &error)) << error;
    // Strings at their own length: 4 empty ones (2 bytes each), the serial
    // (2 + 128) to 138, LunSize at 144, ..., NumberOfPaths at 176.
    EXPECT_EQ(out.size(), 180u);
    // Text is not converted to a number, even when it is a digit.
    o->Set("LunState", wmi::Value::Str(u"1"));
    EXPECT_FALSE(wmi::EncodeBlock(*o, resolve, &out, &error));
}

TEST_F(Codec, ArraysOfScalarsUseTheirSizeProperty) {
    Bytes b;
    // Five 32-bit numbers, of which the last two are the elements of DsmIds.
    b.U32(0x02000001).U32(2).U32(2).U32(0x02000000).U32(0x03000000);
    auto o = Decode("ZANTOR_I_T_NEXUS_INFO", b.b);
    ASSERT_TRUE(o);
    const auto& ids = std::get<wmi::Value::Array>(o->Get("DsmIds")->v);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(std::get<uint64_t>(ids[1].v), 0x03000000u);
}

TEST_F(Codec, MethodParametersAreLaidOutByTheirIds) {
    const wmi::Method* m = resolve("ZANTOR_LUNINFO")->FindMethod("SetWeight");
    // The flag picks the side: true gives a class of the two in-parameters, false one of the
    // single out-parameter. Either can then be encoded like an ordinary class.
    auto in = std::make_shared<const wmi::Class>(wmi::ParameterClass(*m, true, "__PARAMETERS"));
    auto out = std::make_shared<const wmi::Class>(wmi::ParameterClass(*m, false, "__PARAMETERS"));
    ASSERT_EQ(in->properties.size(), 2u);
    ASSERT_EQ(out->properties.size(), 1u);
    auto o = wmi::Object::NewInstance(in);
    o->Set("DsmID", wmi::Value::Int(0x02000000));
    o->Set("Weight", wmi::Value::Int(9));
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(wmi::EncodeBlock(*o, resolve, &bytes, nullptr));
    // DsmID comes first and Weight second, each as four little-endian bytes, so 0x02000000 is 0,
    // 0, 0, 2.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 0, 2, 9, 0, 0, 0}));
}

}  // namespace

namespace {

TEST(Wire, PackedBlocksComeBackWhole) {
    // The small blocks cover nothing at all, a lone zero, only zeros, a short run inside a literal
    // followed by a long one, and a run of three that is counted only because it ends the block.
    const std::vector<std::vector<uint8_t>> blocks = {
        {},
        {0},
        {0, 0, 0, 0, 0, 0},
        {1, 0, 0, 2, 0, 0, 0, 0, 0, 3},
        {5, 0, 0, 0},
        wmitest::LunBlock(u"S", 4, {wmitest::PathRecord(1, 2, 1, 0, 0, u"a"), wmitest::PathRecord(3, 4, 2, 1, 0, u"b")}),
    };
    for (const auto& b : blocks) {
        std::vector<uint8_t> back;
        ASSERT_TRUE(wmi::UnpackBlock(wmi::PackBlock(b), 1 << 20, &back));
        EXPECT_EQ(back, b);
    }
    // The last block is 1876 bytes and must pack to fewer than 625, which holds only if its
    // padding is really counted and not copied.
    EXPECT_LT(wmi::PackBlock(blocks.back()).size(), blocks.back().size() / 3);
    std::vector<uint8_t> out;
    // A literal running past the input, a length without its end, a size over the limit.
    EXPECT_FALSE(wmi::UnpackBlock(std::vector<uint8_t>{5, 1, 2}, 1 << 20, &out));
    EXPECT_FALSE(wmi::UnpackBlock(std::vector<uint8_t>{0x80}, 1 << 20, &out));
    // An empty literal, then a zero count of 2^28 - 1 = 268435455, far over the limit of 1048576.
    EXPECT_FALSE(wmi::UnpackBlock(std::vector<uint8_t>{0, 0xFF, 0xFF, 0xFF, 0x7F}, 1 << 20, &out));
}

}  // namespace
