// The vendor-unique inquiry: the page table and the command, every page
// reader against replies of every shape, the tries, and the completion of a
// path's details with its connection event and the LUN's saved settings.
#include <cstring>

#include "dsm_scsi.h"
#include "entry_fixture.h"

namespace entry_test {
namespace {

using Bytes = std::vector<UCHAR>;

// ---------------------------------------------------------------- pages written by hand

Bytes Page(UCHAR code, const Bytes& payload, long length = -1) {
    // A page is a 4-byte header and the payload. The big-endian length at bytes 2-3 counts the
    // header too: "korvel-a" with its terminator is 9 bytes, so the length is 13. A length of 0 or
    // more replaces the true one, which lets a case claim too much or too little.
    Bytes p(4 + payload.size(), 0);
    p[0] = code;
    if (!payload.empty()) std::memcpy(p.data() + 4, payload.data(), payload.size());
    CdbPutBe16(&p[2], length < 0 ? static_cast<ULONG>(p.size()) : static_cast<ULONG>(length));
    return p;
}
// The terminator is part of the result. padTo fills up with zeros but never cuts: "7.3.1" padded
// to 72 is 6 bytes and 66 zeros.
Bytes Text(const std::string& s, size_t padTo = 0) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    if (b.size() < padTo) b.resize(padTo, 0);
    return b;
}
// Most significant byte first, so Be(3260, 2) gives 0x0C, 0xBC. Bits above the requested width are
// dropped.
Bytes Be(ULONGLONG v, int bytes) {
    Bytes b;
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<UCHAR>(v >> (8 * i)));
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    size_t total = 0;
    for (const Bytes& p : parts) total += p.size();
    Bytes out(total, 0);
    size_t at = 0;
    for (const Bytes& p : parts) {
        // An empty vector may have a null data pointer, which memcpy must not be given even for 0
        // bytes.
        if (!p.empty()) std::memcpy(out.data() + at, p.data(), p.size());
        at += p.size();
    }
    return out;
}
// Page 0x40 (after the 4-byte header): group 4, port 2, then the address form.
Bytes Portal(Bytes address, const std::string& node) {
    // In page offsets the group is at 4, the port at 8 and the address form at 10. The caller
    // chooses the form: a bare IPv4 address, or a type byte followed by the address.
    Bytes b = Cat({Be(0x00000005, 4), Be(3260, 2), address, Text(node)});
    // Brings the page to at least 28 bytes, because the reader refuses a length of 27.
    if (b.size() < 24) b.resize(24, 0);
    return b;
}

// The answers of a storage system: the pages it holds, echoing the
// signature; a wrong signature is refused.
struct Storage {
    // Keyed by page code. A page that is not here is answered with a bare header of length 4, not
    // with an error.
    std::map<UCHAR, Bytes> pages;
    UCHAR byte7 = 1;
    Bytes signature = {'K', 'R', 'V'};
    std::atomic<int> inquiries{0};

    // The handler keeps a pointer to this object, so the storage must outlive its use by the
    // target. It also means that changes to the pages, the signature or byte7 made later take
    // effect on the next inquiry.
    FakeTarget::Handler Handler() {
        return [this](const mpio::ScsiCommand& c) -> std::optional<mpio::ScsiResult> {
            if (c.cdb[0] != 0xC0) return std::nullopt;
            // Counted before the signature is looked at, so refused inquiries count as well.
            ++inquiries;
            // Bytes 3-5 of the command carry the signature. A wrong one gets illegal request with
            // 0x24/0, invalid field in CDB.
            if (c.cdb[3] != 'K' || c.cdb[4] != 'R' || c.cdb[5] != 'V') return Check(SCSI_SENSE_ILLEGAL_REQUEST, 0x24, 0);
            auto it = pages.find(c.cdb[6]);
            Bytes page = it == pages.end() ? Page(c.cdb[6], {}) : it->second;
            // Four zero bytes, the signature at 4-6 and byte7 at 7 come first, so the page starts
            // at offset 8 of the reply.
            Bytes reply = Cat({{0, 0, 0, 0}, signature, {byte7}, page});
            return FakeTarget::Data(c, reply);
        };
    }
};

// Replaces the whole page table and returns its argument, so that a caller can fill a storage and
// use or alter it in one expression.
Storage* FcpStorage(Storage* s) {
    s->pages = {
        {0x00, Page(0x00, Text("korvel-a"))},
        {0x10, Page(0x10, Text("/vol/vol1/lun0"))},
        {0x22, Page(0x22, Text("7.3.1", 72))},
        {0x23, Page(0x23, Cat({Bytes(44, 0), Be(2, 4)}))},
        {0x15, Page(0x15, Cat({Be(1000, 8), Be(24, 8), Be(0, 8)}))},
        {0x20, Page(0x20, Cat({{0, 0, 0, 3}, {0x50, 0x0A, 0x09, 0x80, 0, 0, 0, 1}, {0x50, 0x0A, 0x09, 0x81, 0, 0, 0, 1}}))},
        {0x21, Page(0x21, Text("0a"))},
        {0x27, Page(0x27, Cat({{1, 0, 0, 0, 0, 0, 0, 0}, Text("korvel-b")}))},
    };
    return s;
}

// ---------------------------------------------------------------- page table and command

class InquiryTest : public EntryTest {
protected:
    // Work items still queued run here, while the fixture they use exists.
    void TearDown() override { dsm_.kernel().DrainWorkItems(); }
    // The handler goes in after the claim, so storage.inquiries leaves out whatever the claim
    // itself sent. The target can be null when the claim gave none, hence the check; the tests
    // assert on p.dsm themselves.
    Path ClaimWith(Storage& storage, PathSpec shape) {
        Path p = Claim(shape);
        if (p.target) p.target->SetHandler(storage.Handler());
        return p;
    }
};

TEST_F(InquiryTest, EachPageIsAskedForWithItsAllocationLength) {
    // The allocation covers the 8 bytes in front of the page as well. Page 0x15 is a 4-byte header
    // and three 8-byte numbers, 28 bytes, so 36 are asked for.
    const struct {
        UCHAR page;
        ULONG allocation;
    } table[] = {{0x00, 77}, {0x10, 269}, {0x14, 16}, {0x15, 36}, {0x20, 32}, {0x21, 21}, {0x22, 84},
                 {0x23, 84}, {0x27, 85}, {0x32, 59}, {0x40, 164}, {0x41, 31}, {0x99, 1032}};
    // An unusual number, so that the 17 seconds seen in the command must have come from the
    // context.
    ctx_->InquiryTimeout = 17;
    Path p = Claim({"SER-CDB"});
    ASSERT_NE(p.dsm, nullptr);
    std::vector<mpio::ScsiCommand> seen;
    p.target->SetHandler([&](const mpio::ScsiCommand& c) -> std::optional<mpio::ScsiResult> {
        if (c.cdb[0] != 0xC0) return std::nullopt;
        seen.push_back(c);
        return FakeTarget::Data(c, Cat({{0, 0, 0, 0, 'K', 'R', 'V', 1}, Page(c.cdb[6], {})}));
    });
    // AlignmentRequirement is a mask: 0 allows any address and 7 asks for multiples of 8.
    for (ULONG alignment : {0u, 7u}) {
        p.device->AlignmentRequirement = alignment;
        for (const auto& row : table) {
            SCOPED_TRACE(testing::Message() << "page " << int(row.page) << " alignment " << alignment);
            EXPECT_EQ(DsmVendorPageAllocation(row.page), row.allocation);
            seen.clear();
            DSM_VENDOR_REPLY reply;
            ASSERT_EQ(SendVendorInquiry(ctx_, p.dsm->PathInfo.DsmId, row.page, &reply), STATUS_SUCCESS);
            // One command for one call: a reply that holds nothing but a page header is still a
            // good answer and must not cause another try.
            ASSERT_EQ(seen.size(), 1u);
            const mpio::ScsiCommand& c = seen[0];
            EXPECT_EQ(c.cdbLength, 10);
            // The allocation length is big-endian at bytes 7-8. For page 0x10, 269 is 0x010D, so
            // the bytes are 0x01 and 0x0D.
            EXPECT_EQ(Bytes(c.cdb.begin(), c.cdb.begin() + 10),
                      (Bytes{0xC0, 0x00, 0x01, 'K', 'R', 'V', row.page, UCHAR(row.allocation >> 8), UCHAR(row.allocation), 0}));
            EXPECT_EQ(c.direction, mpio::DataDirection::In);
            EXPECT_EQ(c.transferLength, row.allocation);
            EXPECT_EQ(c.timeoutSeconds, 17u);
            // The data lands at 62 rounded up to the alignment.
            const ULONG offset = alignment ? 64 : 62;
            EXPECT_EQ(reply.Reply - reply.Buffer, static_cast<ptrdiff_t>(offset));
            // What came back, not what was asked for: 8 bytes in front of the page and its 4-byte
            // header.
            EXPECT_EQ(reply.Received, 12u);
            DsmFreeVendorReply(&reply);
        }
    }
}

// ---------------------------------------------------------------- readers

struct PageCase {
    // One reply page and what its reader must make of it. The check runs for refused pages too,
    // because what a failed reader leaves in the records is part of the expected result.
    const char* name;
    UCHAR code;
    Bytes page;
    long available;  // -1: the page's size
    // Stored as the LUN's version before the reader runs, since the layout of page 0x40 depends on
    // it.
    ULONG lunVersion;
    bool ok;
    std::function<void(const ZANTOR_PATHINFO&, const ZANTOR_LUNINFO&)> check;
};

// Widens character by character, which is right for the ASCII names used here.
std::u16string W(const char* s) { return std::u16string(s, s + std::strlen(s)); }

TEST(VendorPages, EachReaderChecksItsLengthAndStoresItsFields) {
    const std::string name64(64, 'n');
    // One more than the partner name can hold. The case that uses it expects a refusal, yet with
    // the first 64 characters stored and terminated.
    const std::string name65(65, 'n');
    // L in the names is the page's length field. Text stops before byte L-1 or at the end of the
    // bytes received, whichever comes first: with L 7 the bytes 4 and 5 give "ab", while L 2000 on
    // a page of 7 bytes gives "abc".
    const PageCase cases[] = {
        {"system name", 0x00, Page(0x00, Text("korvel-a")), -1, 0, true,
         [](auto&, auto& l) { EXPECT_EQ(std::u16string(l.FilerName), u"korvel-a"); }},
        {"system name ends at L-1", 0x00, Page(0x00, Bytes{'a', 'b', 'c', 'd'}, 7), -1, 0, true,
         [](auto&, auto& l) { EXPECT_EQ(std::u16string(l.FilerName), u"ab"); }},
        {"system name L 4 refused", 0x00, Page(0x00, Text(""), 4), -1, 0, false,
         [](auto&, auto& l) { EXPECT_EQ(l.FilerName[0], 0); }},
        {"system name L past the bytes received is cut", 0x00, Page(0x00, Bytes{'a', 'b', 'c'}, 2000), -1, 0, true,
         [](auto&, auto& l) { EXPECT_EQ(std::u16string(l.FilerName), u"abc"); }},
        {"LUN path", 0x10, Page(0x10, Text("/vol/v/lun")), -1, 0, true,
         [](auto&, auto& l) { EXPECT_EQ(std::u16string(l.LunPath), u"/vol/v/lun"); }},
        {"release 7.3.1", 0x22, Page(0x22, Text("7.3.1", 72)), -1, 0, true,
         [](auto&, auto& l) {
             EXPECT_EQ(std::u16string(l.KaldoVersionString), u"7.3.1");
             // One byte for each part of the version, from the top: 7, 3, 1, and 0 in the last
             // byte.
             EXPECT_EQ(l.KaldoVersion, 0x07030100u);
         }},
        {"release L 75 refused", 0x22, Page(0x22, Text("7.3.1", 71)), -1, 0, false,
         [](auto&, auto& l) { EXPECT_EQ(l.KaldoVersion, 0u); }},
        {"proxy bit set", 0x23, Page(0x23, Cat({Bytes(44, 0), Be(0x2, 4)})), -1, 0, true,
         [](auto& p, auto&) { EXPECT_EQ(p.Proxy, 1); }},
        {"proxy other bits", 0x23, Page(0x23, Cat({Bytes(44, 0), Be(0xFFFFFFFD, 4)})), -1, 0, true,
         [](auto& p, auto&) { EXPECT_EQ(p.Proxy, 0); }},
        {"proxy word not returned", 0x23, Page(0x23, Cat({Bytes(44, 0), Be(0x2, 4)})), 51, 0, false,
         [](auto& p, auto&) { EXPECT_EQ(p.Proxy, 7); }},
        {"size 1+2+3", 0x15, Page(0x15, Cat({Be(1, 8), Be(2, 8), Be(3, 8)})), -1, 0, true,
         [](auto&, auto& l) { EXPECT_EQ(l.LunSize, 6u); }},
        {"size L 29 refused", 0x15, Page(0x15, Cat({Be(1, 8), Be(2, 8), Be(3, 8), {0}})), -1, 0, false,
         [](auto&, auto& l) { EXPECT_EQ(l.LunSize, 0u); }},
        {"size that wraps refused", 0x15, Page(0x15, Cat({Be(~0ULL, 8), Be(1, 8), Be(0, 8)})), -1, 0, false,
         [](auto&, auto& l) { EXPECT_EQ(l.LunSize, 0u); }},
        {"size whose bytes did not all come back", 0x15, Page(0x15, Cat({Be(1, 8), Be(2, 8), Be(3, 8)})), 27, 0, false,
         [](auto&, auto& l) { EXPECT_EQ(l.LunSize, 0u); }},
        {"FCP target", 0x20, Page(0x20, Cat({{0, 0, 0, 6}, {1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}})), -1, 0,
         true,
         [](auto& p, auto& l) {
             // In page offsets the mode is the word at 4-7, the node name is at 8-15 and the port
             // name at 16-23.
             EXPECT_EQ(Bytes(p.TargetFcpNodename, p.TargetFcpNodename + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
             EXPECT_EQ(Bytes(p.TargetFcpPortname, p.TargetFcpPortname + 8), (Bytes{9, 10, 11, 12, 13, 14, 15, 16}));
             // The record started with 7, so the 6 was read from the page.
             EXPECT_EQ(l.CFMode, 6);
             EXPECT_EQ(p.Protocol, PROT_FCP);
         }},
        {"FCP target L 23 refused", 0x20, Page(0x20, Bytes(19, 1)), -1, 0, false,
         [](auto& p, auto&) { EXPECT_EQ(p.Protocol, 0); }},
        {"adapter name", 0x21, Page(0x21, Text("0a")), -1, 0, true,
         [](auto& p, auto&) { EXPECT_EQ(std::u16string(p.TargetAdapterName), u"0a"); }},
        {"adapter name longer than its field", 0x21, Page(0x21, Text("abcdefghij")), -1, 0, false,
         [](auto& p, auto&) { EXPECT_EQ(std::u16string(p.TargetAdapterName), u"abcdefgh"); }},
        {"iSCSI adapter", 0x41, Page(0x41, Text("e0a")), -1, 0, true,
         [](auto& p, auto&) {
             EXPECT_EQ(std::u16string(p.TargetiSCSIAdapterName), u"e0a");
             EXPECT_EQ(p.Protocol, PROT_ISCSI);
         }},
        {"portal before 7.3.1: IPv4 at 10", 0x40, Page(0x40, Portal(Be(0x0A000001, 4), "iqn.a")), -1, 0x07030000, true,
         [](auto& p, auto& l) {
             // Version 0x07030000 is below 0x07030100, so there is no type byte: the address is at
             // 10-13 and the node name starts at 14.
             EXPECT_EQ(p.TargetPortalGroupId, 5u);
             EXPECT_EQ(p.TargetTCPPortNumber, 3260u);
             EXPECT_EQ(p.TargetIPv4Address, 0x0A000001u);
             EXPECT_EQ(std::u16string(p.TargetiSCSINodeName), u"iqn.a");
             EXPECT_EQ(p.Protocol, PROT_ISCSI);
             // Both fields held 7 before the call. The portal reader itself sets them, Proxy to 0
             // and CFMode to 255.
             EXPECT_EQ(p.Proxy, 0);
             EXPECT_EQ(l.CFMode, 255);
         }},
        {"portal 7.3.1 IPv6 at 11", 0x40,
         Page(0x40, Portal(Cat({{1}, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}}), "iqn.b")), -1, 0x07030100,
         true,
         [](auto& p, auto&) {
             // The type byte 1 at offset 10 announces a 16-byte address at 11-26, so the node name
             // starts at 27.
             EXPECT_EQ(p.TargetIPv6Address[0], 0xFE);
             EXPECT_EQ(p.TargetIPv6Address[15], 9);
             EXPECT_EQ(p.TargetIPv4Address, 0u);
             EXPECT_EQ(std::u16string(p.TargetiSCSINodeName), u"iqn.b");
         }},
        {"portal 7.3.1 IPv4 at 11", 0x40, Page(0x40, Portal(Cat({{0}, Be(0xC0A80001, 4)}), "iqn.c")), -1, 0x07030100, true,
         [](auto& p, auto&) {
             // Type byte 0 means IPv4 at 11-14 with the name from 15. Reading it by the older
             // layout would take the type byte as part of the address.
             EXPECT_EQ(p.TargetIPv4Address, 0xC0A80001u);
             EXPECT_EQ(std::u16string(p.TargetiSCSINodeName), u"iqn.c");
         }},
        {"portal L 27 refused", 0x40, Page(0x40, Bytes(23, 1)), -1, 0, false,
         [](auto& p, auto&) { EXPECT_EQ(p.TargetPortalGroupId, 0u); }},
        {"partner", 0x27, Page(0x27, Cat({{1, 0, 0, 0, 0, 0, 0, 0}, Text("korvel-b")})), -1, 0, true,
         [](auto&, auto& l) {
             EXPECT_EQ(std::u16string(l.PartnerName), u"korvel-b");
             // Still the 7 set before the call: a partner with a name leaves the mode alone, while
             // flag 0 or an empty name changes it to 255.
             EXPECT_EQ(l.CFMode, 7);
         }},
        {"partner flag 0", 0x27, Page(0x27, Cat({{0, 0, 0, 0, 0, 0, 0, 0}, Text("korvel-b")})), -1, 0, true,
         [](auto&, auto& l) { EXPECT_EQ(l.CFMode, 255); }},
        {"partner empty", 0x27, Page(0x27, Cat({{1, 0, 0, 0, 0, 0, 0, 0}, Text("")})), -1, 0, true,
         [](auto&, auto& l) { EXPECT_EQ(l.CFMode, 255); }},
        {"partner name of 64 fits", 0x27, Page(0x27, Cat({{1, 0, 0, 0, 0, 0, 0, 0}, Text(name64)})), -1, 0, true,
         [&](auto&, auto& l) { EXPECT_EQ(std::u16string(l.PartnerName), W(name64.c_str())); }},
        {"partner name fills 65 bytes unterminated", 0x27,
         Page(0x27, Cat({{1, 0, 0, 0, 0, 0, 0, 0}, Bytes(name65.begin(), name65.end())})), -1, 0, false,
         [&](auto&, auto& l) { EXPECT_EQ(std::u16string(l.PartnerName), W(name64.c_str())); }},
        {"a page no step reads", 0x14, Page(0x14, {}), -1, 0, true, [](auto&, auto&) {}},
        {"nothing returned", 0x00, {}, 0, 0, false, [](auto&, auto& l) { EXPECT_EQ(l.FilerName[0], 0); }},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.name);
        ZANTOR_PATHINFO path{};
        ZANTOR_LUNINFO lun{};
        // 7 is none of the values the readers are expected to write here, so finding it afterwards
        // shows that the field was not touched.
        path.Proxy = 7;
        lun.CFMode = 7;
        lun.KaldoVersion = c.lunVersion;
        // A smaller count cuts the reply short. The proxy page has 52 bytes with its word at
        // 48-51, so 51 takes away the word's last byte.
        const ULONG available = c.available < 0 ? static_cast<ULONG>(c.page.size()) : static_cast<ULONG>(c.available);
        // Exactly the bytes received: a read past them is a sanitizer error.
        std::vector<UCHAR> received(c.page.begin(), c.page.begin() + available);
        EXPECT_EQ(NT_SUCCESS(DsmParseVendorPage(c.code, received.data(), available, &path, &lun)), c.ok);
        // Runs whether or not the page was accepted.
        c.check(path, lun);
    }
}

TEST(VendorPages, ReplyNeedsTheSignatureAndANonzeroByte7) {
    EXPECT_TRUE(DsmVendorReplyValid(Bytes{0, 0, 0, 0, 'K', 'R', 'V', 1}.data(), 8));
    EXPECT_FALSE(DsmVendorReplyValid(Bytes{0, 0, 0, 0, 'K', 'R', 'V', 0}.data(), 8));
    EXPECT_FALSE(DsmVendorReplyValid(Bytes{0, 0, 0, 0, 'K', 'R', 'W', 1}.data(), 8));
    // The bytes are right but only 7 are said to be there, so byte 7 may not be looked at and the
    // reply is refused.
    EXPECT_FALSE(DsmVendorReplyValid(Bytes{0, 0, 0, 0, 'K', 'R', 'V', 1}.data(), 7));
}

// ---------------------------------------------------------------- tries

TEST_F(InquiryTest, TriesFollowTheKindOfAnswer) {
    struct Case {
        const char* name;
        ULONG retryCount;
        // A default ScsiResult stands for success; the handler below turns it into a proper reply.
        std::function<mpio::ScsiResult(int n)> answer;  // the n-th answer (from 1)
        int sends;
        NTSTATUS status;
        bool event;
    };
    // A complete reply with the signature and a system name page, for the tries that are meant to
    // succeed.
    auto good = [](const mpio::ScsiCommand& c) {
        return FakeTarget::Data(c, Cat({{0, 0, 0, 0, 'K', 'R', 'V', 1}, Page(0, Text("x"))}));
    };
    // A counted failure uses one of retryCount + 1 tries: with 2 retries, 3 commands go out. Unit
    // attention uses none, so the fourth command succeeds even with 0 retries, but a target that
    // answers nothing else is given up after 33. The event goes with STATUS_REVISION_MISMATCH and
    // not with link failures.
    const Case cases[] = {
        {"counted failure, no retries", 0, [](int) { return Check(SCSI_SENSE_MEDIUM_ERROR, 0x11, 0); }, 1,
         STATUS_REVISION_MISMATCH, true},
        {"counted failures use up the tries", 2, [](int) { return Busy(); }, 3, STATUS_REVISION_MISMATCH, true},
        {"unit attention is not counted", 0,
         [](int n) { return n < 4 ? Check(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0) : mpio::ScsiResult{}; }, 4, STATUS_SUCCESS,
         false},
        {"uncounted answers are bounded", 0, [](int) { return Check(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0); }, 33,
         STATUS_REVISION_MISMATCH, true},
        {"not ready 04/0C ends the tries", 5, [](int) { return Check(SCSI_SENSE_NOT_READY, 0x04, 0x0C); }, 1,
         STATUS_REVISION_MISMATCH, true},
        {"an invalid request ends the command", 5, [](int) { return Link(STATUS_INVALID_DEVICE_REQUEST); }, 1,
         STATUS_INVALID_DEVICE_REQUEST, false},
        {"a time-out uses up a try", 1, [](int) { return Link(STATUS_IO_TIMEOUT); }, 2, STATUS_IO_TIMEOUT, false},
    };
    Path p = Claim({"SER-TRY"});
    ASSERT_NE(p.dsm, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctx_->InquiryRetryCount = c.retryCount;
        int n = 0;
        // Installed anew for each case, because it refers to the case and to the counter of this
        // round of the loop.
        p.target->SetHandler([&](const mpio::ScsiCommand& cmd) -> std::optional<mpio::ScsiResult> {
            if (cmd.cdb[0] != 0xC0) return std::nullopt;
            mpio::ScsiResult r = c.answer(++n);
            if (r.linkStatus == STATUS_SUCCESS && r.scsiStatus == SCSISTAT_GOOD) return good(cmd);
            return r;
        });
        dsm_.ClearEvents();
        DSM_VENDOR_REPLY reply;
        EXPECT_EQ(SendVendorInquiry(ctx_, p.dsm->PathInfo.DsmId, 0x00, &reply), c.status);
        EXPECT_EQ(n, c.sends);
        EXPECT_EQ(Count(EVT_VERSION_NOT_SUPPORTED), c.event ? 1u : 0u);
        // The caller owns a buffer only after success. The free below runs in both cases, so it
        // has to accept a reply without one.
        EXPECT_EQ(reply.Buffer != nullptr, NT_SUCCESS(c.status));
        DsmFreeVendorReply(&reply);
    }
}

TEST_F(InquiryTest, AStorageThatRefusesTheSignatureIsNotSupported) {
    Storage storage;
    FcpStorage(&storage);
    Path p = ClaimWith(storage, {"SER-SIG"});
    ASSERT_NE(p.dsm, nullptr);
    // The driver still sends the right signature, so the storage answers with good status but with
    // the wrong bytes at 4-6. The driver has to turn the reply down by its content.
    storage.signature = {'X', 'Y', 'Z'};
    dsm_.ClearEvents();
    EXPECT_EQ(CompletePathDetails(ctx_, p.dsm->PathInfo.DsmId), STATUS_REVISION_MISMATCH);
    EXPECT_EQ(Count(EVT_VERSION_NOT_SUPPORTED), 1u);
    EXPECT_FALSE(p.dsm->PathFlags & DSM_PATH_DETAILS_COMPLETE);
    storage.signature = {'K', 'R', 'V'};
    // Now the signature is right and byte 7 alone is wrong. The second call sends inquiries again
    // because the first failure left the details incomplete.
    storage.byte7 = 0;
    EXPECT_EQ(CompletePathDetails(ctx_, p.dsm->PathInfo.DsmId), STATUS_REVISION_MISMATCH);
}

// ---------------------------------------------------------------- completion

TEST_F(InquiryTest, CompletionFillsTheRecordsAndAnnouncesAnFcpPath) {
    Storage storage;
    Path p = ClaimWith(*FcpStorage(&storage), {"SER-FCP", 2, 0, 5, 1});
    ASSERT_NE(p.dsm, nullptr);
    dsm_.ClearEvents();
    ASSERT_EQ(CompletePathDetails(ctx_, p.dsm->PathInfo.DsmId), STATUS_SUCCESS);
    // The storage holds eight pages, so at least two of the ten asked for were answered with a
    // bare header, and the completion succeeds regardless.
    EXPECT_EQ(storage.inquiries.load(), 10) << "one command per page read";
    const ZANTOR_LUNINFO& lun = *p.dsm->Group->LunInfo;
    EXPECT_EQ(std::u16string(lun.FilerName), u"korvel-a");
    EXPECT_EQ(std::u16string(lun.LunPath), u"/vol/vol1/lun0");
    EXPECT_EQ(std::u16string(lun.PartnerName), u"korvel-b");
    EXPECT_EQ(lun.KaldoVersion, 0x07030100u);
    // The three numbers of page 0x15 added up: 1000 + 24 + 0.
    EXPECT_EQ(lun.LunSize, 1024u);
    // From page 0x20. The partner page names a partner, so it does not replace the mode with 255.
    EXPECT_EQ(lun.CFMode, 3);
    EXPECT_EQ(std::u16string(p.dsm->PathInfo.TargetAdapterName), u"0a");
    EXPECT_TRUE(p.dsm->PathFlags & DSM_PATH_DETAILS_COMPLETE);

    const auto* e = Last(EVT_LUN_CONNECTED_FCP);
    ASSERT_NE(e, nullptr);
    // The last string is the path's address, two hex digits for each number of the claim: 2, 0, 5,
    // 1 become 02000501.
    EXPECT_EQ(e->strings, (std::vector<std::u16string>{u"/vol/vol1/lun0", u"korvel-a", u"02000501"}));
    // The data carries the node name (page bytes 8-15) as two words.
    ULONG words[2];
    const UCHAR node[8] = {0x50, 0x0A, 0x09, 0x80, 0, 0, 0, 1};
    // Copied as raw bytes, so the expected words have the host's byte order, as the event data
    // does.
    std::memcpy(words, node, 8);
    EXPECT_EQ(e->dump, (std::vector<uint32_t>{words[0], words[1]}));
    EXPECT_EQ(Count(EVT_LUN_CONNECTED_ISCSI), 0u);
}

TEST_F(InquiryTest, CompletionAnnouncesAnIscsiPathWithItsAddressAndNexus) {
    Storage storage;
    // Release 7.2 is older than 7.3.1, so the portal page carries the IPv4 address without a type
    // byte. Pages 0x41 and 0x40 take the place of the FCP pages 0x20 and 0x21.
    storage.pages = {
        {0x00, Page(0x00, Text("korvel-i"))},
        {0x10, Page(0x10, Text("/vol/i/lun1"))},
        {0x22, Page(0x22, Text("7.2", 72))},
        {0x15, Page(0x15, Cat({Be(1, 8), Be(0, 8), Be(0, 8)}))},
        {0x41, Page(0x41, Text("e0a"))},
        {0x40, Page(0x40, Portal(Be(0x0A000002, 4), "iqn.1992-08.com.korvel:sn.1"))},
        {0x27, Page(0x27, Cat({{1, 0, 0, 0, 0, 0, 0, 0}, Text("")}))},
    };
    Path p = ClaimWith(storage, {"SER-ISCSI", 3, 0, 1, 2, BusTypeiScsi, 3});
    ASSERT_NE(p.dsm, nullptr);
    dsm_.ClearEvents();
    ASSERT_EQ(CompletePathDetails(ctx_, p.dsm->PathInfo.DsmId), STATUS_SUCCESS);
    const auto* e = Last(EVT_LUN_CONNECTED_ISCSI);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->strings, (std::vector<std::u16string>{u"/vol/i/lun1", u"korvel-i", u"03000102"}));
    // The address from the portal page first, then the ID of the path the LUN was claimed on.
    EXPECT_EQ(e->dump, (std::vector<uint32_t>{0x0A000002u, p.pathId}));
    EXPECT_EQ(p.dsm->PathInfo.Protocol, PROT_ISCSI);
    // The portal page sets 255, and the partner page with an empty name does the same.
    EXPECT_EQ(p.dsm->Group->LunInfo->CFMode, 255);
    EXPECT_EQ(std::u16string(p.dsm->PathInfo.TargetiSCSINodeName), u"iqn.1992-08.com.korvel:sn.1");
}

TEST_F(InquiryTest, ReaderFailuresThatCountFailTheCompletion) {
    // Each entry breaks one page in its own way: a length of 4 that leaves no text, a release page
    // far shorter than its 76 bytes, a size page of 29 bytes instead of 28, and a partner name
    // without a terminator.
    const struct {
        const char* name;
        UCHAR page;
        Bytes bad;
    } cases[] = {
        {"system name", 0x00, Page(0x00, {}, 4)},
        {"release", 0x22, Page(0x22, Text("7.3"))},
        {"size", 0x15, Page(0x15, Cat({Be(1, 8), Be(2, 8), Be(3, 8), {0}}))},
        {"partner of 65 characters", 0x27, Page(0x27, Cat({{1, 0, 0, 0, 0, 0, 0, 0}, Bytes(65, 'p')}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Storage storage;
        // One page of a complete storage is replaced, so a failure can be put down to that page.
        FcpStorage(&storage)->pages[c.page] = c.bad;
        Path p = ClaimWith(storage, {"SER-BAD"});
        ASSERT_NE(p.dsm, nullptr);
        dsm_.ClearEvents();
        EXPECT_FALSE(NT_SUCCESS(CompletePathDetails(ctx_, p.dsm->PathInfo.DsmId)));
        EXPECT_FALSE(p.dsm->PathFlags & DSM_PATH_DETAILS_COMPLETE);
        // The connection must not be announced for a path whose details are incomplete.
        EXPECT_EQ(Count(EVT_LUN_CONNECTED_FCP), 0u);
        // The next round claims the same serial number again, so this device has to go first.
        dsm_.mpio().Disks().Depart(p.device);
    }
}

TEST_F(InquiryTest, SavedSettingsComeBackWhenTheLunIsClaimedAgain) {
    Storage storage;
    FcpStorage(&storage);
    // Claims the same serial number over two ports, which gives one LUN with two paths. It is
    // called twice, before and after the LUN goes away, so both claims have the same shape.
    auto claimBoth = [&] {
        std::pair<Path, Path> paths{ClaimWith(storage, {"SER-SAVE", 2, 0, 0, 0}),
                                    ClaimWith(storage, {"SER-SAVE", 3, 0, 0, 0, BusTypeFibre, 2})};
        EXPECT_TRUE(paths.first.dsm && paths.second.dsm);
        return paths;
    };
    auto [a, b] = claimBoth();
    ASSERT_EQ(CompletePathDetails(ctx_, a.dsm->PathInfo.DsmId), STATUS_SUCCESS);
    ASSERT_EQ(CompletePathDetails(ctx_, b.dsm->PathInfo.DsmId), STATUS_SUCCESS);

    // The settings an administrator left: Weighted Paths, b preferred with
    // weight 9, a disabled.
    PDSM_LUN_SETTINGS snapshot = nullptr;
    // The snapshot is taken under the lock, but it belongs to the test and is edited without it.
    // It must be freed once it has been applied.
    ASSERT_EQ(Locked([&] { return DsmSnapshotLunSettings(a.dsm->Group, &snapshot); }), STATUS_SUCCESS);
    snapshot->Policy = DSM_LB_LEAST_WEIGHT_PATH;
    for (ULONG i = 0; i < snapshot->PathCount; ++i) {
        DSM_PATH_SETTINGS& entry = snapshot->Paths[i];
        // Entries are matched by DSM ID, so the test does not rely on their order in the snapshot.
        const bool isB = entry.DsmId == b.dsm->PathInfo.DsmId;
        entry.PrimaryPath = isB ? 1 : 0;
        // Two different weights, so that settings given back to the wrong path would show.
        entry.Weight = isB ? 9 : 40;
        entry.PathEnabled = isB ? 1 : 0;
    }
    ASSERT_EQ(DsmLunSettings(ctx_, snapshot, TRUE), STATUS_SUCCESS);
    DsmFreeLunSettings(snapshot);

    // The LUN goes and comes back (a host restart does the same).
    dsm_.mpio().Disks().Depart(a.device);
    // Both paths have to go, or the LUN would stay and keep its settings in memory. From here on a
    // and b are not used for their records; a2 and b2 take their place.
    dsm_.mpio().Disks().Depart(b.device);
    auto [a2, b2] = claimBoth();
    EXPECT_EQ(a2.dsm->Group->Policy.PolicyCode, ULONG{DSM_LB_DYN_LEAST_QUEUE_DEPTH}) << "nothing applied before the details";
    ASSERT_EQ(CompletePathDetails(ctx_, a2.dsm->PathInfo.DsmId), STATUS_SUCCESS);
    // Both paths are completed before the checks, since the weight, the preference and the enabled
    // flag are kept per path.
    ASSERT_EQ(CompletePathDetails(ctx_, b2.dsm->PathInfo.DsmId), STATUS_SUCCESS);
    EXPECT_EQ(a2.dsm->Group->Policy.PolicyCode, ULONG{DSM_LB_LEAST_WEIGHT_PATH});
    EXPECT_EQ(b2.dsm->PathInfo.PrimaryPath, 1);
    EXPECT_EQ(b2.dsm->PathInfo.PathWeight, 9u);
    EXPECT_TRUE(b2.dsm->PathFlags & DSM_PATH_ENABLED);
    EXPECT_EQ(a2.dsm->PathInfo.PrimaryPath, 0);
    EXPECT_EQ(a2.dsm->PathInfo.PathWeight, 40u);
    // The disabled state comes back too: a new claim does not enable a path that was saved as
    // disabled.
    EXPECT_FALSE(a2.dsm->PathFlags & DSM_PATH_ENABLED);
}

TEST_F(InquiryTest, APathOnItsWayOutIsLeftAlone) {
    Storage storage;
    Path p = ClaimWith(*FcpStorage(&storage), {"SER-OUT"});
    ASSERT_NE(p.dsm, nullptr);
    // The removal is pending but the record still exists, so its DSM ID can still be read for the
    // call below.
    DsmRemovePending(ctx_, p.dsm);
    // Success rather than an error: with the path leaving there is nothing to complete, and the
    // count below shows that no command was sent.
    EXPECT_EQ(CompletePathDetails(ctx_, p.dsm->PathInfo.DsmId), STATUS_SUCCESS);
    EXPECT_EQ(storage.inquiries.load(), 0);
    EXPECT_EQ(CompletePathDetails(ctx_, 0x7F7F7F7F), STATUS_SUCCESS) << "an unknown DSM ID is no path";
}

}  // namespace
}  // namespace entry_test
