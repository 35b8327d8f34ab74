/*
 * Checks how a wire envelope and CSI report are turned into the flat CSI record. Reports are built
 * in memory, so no bytes are decoded; each test sets the few fields it cares about and leaves the
 * others at their defaults. Covered are the derived values (data format, mac, shortened timestamp,
 * bandwidth), the fields that stay absent without vendor values, and the overload that writes into
 * an existing record, which must match a fresh conversion.
 */
#include "capture/from_wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace tessaline::wire;
using tessaline::csi::classic_data_format;
using tessaline::csi::from_wire;
using tessaline::csi::RxCsiFmt;

// Shared by every test. Its node_id 1 to 6 equals none of the addresses used in the reports below,
// so a record that took its mac from the envelope would be noticed.
const Envelope kEnvelope{1, {1, 2, 3, 4, 5, 6}, 77, SourceKind::EspVendor, 8};

// Sets just the four fields varied by the data format table.
CsiReport report(SecondaryChannel secondary, PpduFormat ppdu, std::optional<bool> stbc,
                 std::optional<Bandwidth> width) {
    CsiReport r;
    r.secondary_channel = secondary;
    r.ppdu = ppdu;
    r.stbc = stbc;
    r.channel_bandwidth = width;
    return r;
}

// The table fixes these rules. Dsss and NonHt look only at the secondary channel. Ht is 40 MHz
// wide only with a secondary channel and a width of exactly Mhz40; an absent width, or Mhz80,
// counts as 20. An absent stbc counts as false. Vht gives VhtBw20 whatever the secondary channel,
// and the other formats listed give Undefined.
TEST(FromWire, DerivesTheClassicDataFormat) {
    using S = SecondaryChannel;
    using P = PpduFormat;
    const auto W40 = Bandwidth::Mhz40;
    const auto W20 = Bandwidth::Mhz20;
    const struct {
        CsiReport report;
        RxCsiFmt expected;
    } cases[] = {
        {report(S::None, P::Dsss, std::nullopt, std::nullopt), RxCsiFmt::Bw20},
        {report(S::None, P::NonHt, true, W40), RxCsiFmt::Bw20},
        {report(S::Above, P::NonHt, std::nullopt, std::nullopt), RxCsiFmt::SecaBw20},
        {report(S::Below, P::Dsss, std::nullopt, std::nullopt), RxCsiFmt::SecbBw20},
        {report(S::None, P::Ht, false, std::nullopt), RxCsiFmt::HtBw20},
        {report(S::None, P::Ht, true, W40), RxCsiFmt::HtBw20Stbc},  // width not consulted
        {report(S::Above, P::Ht, true, W40), RxCsiFmt::SecaHtBw40Stbc},
        {report(S::Above, P::Ht, std::nullopt, W40), RxCsiFmt::SecaHtBw40},
        {report(S::Above, P::Ht, false, W20), RxCsiFmt::SecaHtBw20},
        {report(S::Above, P::Ht, true, std::nullopt), RxCsiFmt::SecaHtBw20Stbc},
        {report(S::Below, P::Ht, false, W40), RxCsiFmt::SecbHtBw40},
        {report(S::Below, P::Ht, true, W40), RxCsiFmt::SecbHtBw40Stbc},
        {report(S::Below, P::Ht, std::nullopt, Bandwidth::Mhz80), RxCsiFmt::SecbHtBw20},
        {report(S::Below, P::Ht, true, W20), RxCsiFmt::SecbHtBw20Stbc},
        {report(S::None, P::Vht, true, W40), RxCsiFmt::VhtBw20},
        {report(S::Above, P::Vht, std::nullopt, std::nullopt), RxCsiFmt::VhtBw20},
        {report(S::Below, P::Vht, std::nullopt, std::nullopt), RxCsiFmt::VhtBw20},
        {report(S::None, P::Unknown, std::nullopt, std::nullopt), RxCsiFmt::Undefined},
        {report(S::None, P::HeSu, true, W40), RxCsiFmt::Undefined},
        {report(S::Above, P::VhtMu, std::nullopt, std::nullopt), RxCsiFmt::Undefined},
        {report(S::Below, P::Eht, std::nullopt, std::nullopt), RxCsiFmt::Undefined},
        {report(S::Above, P::HeTb, std::nullopt, std::nullopt), RxCsiFmt::Undefined},
    };
    int i = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(classic_data_format(c.report), c.expected) << "case " << i;
        // The same expectation goes through the full conversion, so the helper and the record
        // cannot drift apart.
        EXPECT_EQ(from_wire(kEnvelope, c.report).data_format, c.expected) << "case " << i;
        ++i;
    }
}

TEST(FromWire, TakesTheMacFromTheHeaderElseFromTheStimulus) {
    CsiReport r;
    // With no MAC header, the peer address of the stimulus is used, first for Ambient and then for
    // Controlled.
    r.stimulus = Stimulus{Stimulus::Ambient{{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}}};
    EXPECT_EQ(from_wire(kEnvelope, r).mac, (Mac{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));

    r.stimulus = Stimulus{Stimulus::Controlled{1, 2, {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6}}};
    EXPECT_EQ(from_wire(kEnvelope, r).mac, (Mac{0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6}));

    // The Controlled stimulus is still set, so this shows that the header takes priority. The
    // three addresses differ to prove that the second one, addr2, is chosen.
    r.mac_header = MacHeader{0, {1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}, {3, 3, 3, 3, 3, 3}, 0};
    EXPECT_EQ(from_wire(kEnvelope, r).mac, (Mac{2, 2, 2, 2, 2, 2}));
}

TEST(FromWire, KeepsTheLowBitsOfTheTimestampAndDefaultsTheSequenceNumber) {
    CsiReport r;
    // 2^32 + 5 does not fit in 32 bits: timestamp keeps the remainder 5, while timestamp_us keeps
    // the full value.
    r.timestamp_us = (std::uint64_t{1} << 32) + 5;
    const auto record = from_wire(kEnvelope, r);
    EXPECT_EQ(record.timestamp, 5u);
    EXPECT_EQ(record.timestamp_us, (std::uint64_t{1} << 32) + 5);
    // A report without a sequence number yields 0, so in the record this looks the same as a real
    // number 0.
    EXPECT_EQ(record.sequence_number, 0);
    EXPECT_EQ(record.date_time, std::nullopt);
}

TEST(FromWire, WithoutVendorValuesLeavesEveryVendorFieldAbsent) {
    CsiReport r;
    // Both values are present in the report, yet the record's secondary_channel and bandwidth must
    // stay absent, since those are filled only along with vendor values. The width still reaches
    // bandwidth_mhz.
    r.secondary_channel = SecondaryChannel::Below;
    r.channel_bandwidth = Bandwidth::Mhz40;
    const auto record = from_wire(kEnvelope, r);
    // rate is a plain number and not an optional, so its missing value shows as 0.
    EXPECT_EQ(record.rate, 0u);
    // Pointers let one loop check all the fields, which requires them to have the same optional
    // type.
    for (const auto* field :
         {&record.sig_mode, &record.smoothing, &record.fec_coding, &record.ampdu_cnt,
          &record.secondary_channel, &record.bandwidth, &record.cur_bb_format,
          &record.rx_channel_estimate_info_vld, &record.rx_channel_estimate_len, &record.dump_len,
          &record.is_group, &record.rxend_state, &record.sigb_len, &record.cur_single_mpdu,
          &record.rxmatch3, &record.rxmatch2, &record.rxmatch1, &record.rxmatch0, &record.second}) {
        EXPECT_EQ(*field, std::nullopt);
    }
    EXPECT_EQ(record.bandwidth_mhz, 40);
}

// With Classic vendor values the field is a flag and not a width: 40 MHz gives 1, while 20, 80 and
// an absent width give 0, not an empty optional.
TEST(FromWire, ClassicBandwidthIsOneOnlyFor40Mhz) {
    const std::pair<std::optional<Bandwidth>, std::uint32_t> cases[] = {
        {Bandwidth::Mhz40, 1}, {Bandwidth::Mhz20, 0}, {Bandwidth::Mhz80, 0}, {std::nullopt, 0}};
    for (const auto& [width, expected] : cases) {
        CsiReport r;
        r.vendor.variant = VendorRx::Classic{};
        r.channel_bandwidth = width;
        EXPECT_EQ(from_wire(kEnvelope, r).bandwidth, expected);
    }
    const std::pair<Bandwidth, std::uint16_t> widths[] = {{Bandwidth::Mhz20, 20},
                                                          {Bandwidth::Mhz40, 40},
                                                          {Bandwidth::Mhz80, 80},
                                                          {Bandwidth::Mhz160, 160},
                                                          {Bandwidth::Mhz320, 320}};
    for (const auto& [width, mhz] : widths) EXPECT_EQ(bandwidth_mhz(width), mhz);
}

TEST(FromWire, ReusesARecordWithoutKeepingStaleFields) {
    CsiReport with_samples;
    std::vector<std::int8_t> samples(100, 7);
    with_samples.payload.variant = ReportPayload::Samples{0, LayoutId::C5Ht40, false, samples};
    with_samples.vendor.variant = VendorRx::Classic{5, 1, true, true, 2};
    auto record = from_wire(kEnvelope, with_samples);
    // Remembers where the samples are stored, to be compared after two further conversions into
    // the same record.
    const auto* buffer = record.csi_data.data();

    // Has neither samples nor vendor values, so whatever the first report left in the record must
    // be cleared for the comparison with a fresh one to hold.
    CsiReport variation;
    variation.payload.variant = ReportPayload::Variation{12};
    from_wire(kEnvelope, variation, record);
    EXPECT_EQ(record, from_wire(kEnvelope, variation));

    // The same 100 samples fit the storage allocated at first, provided the variation step emptied
    // the vector without giving up its memory.
    from_wire(kEnvelope, with_samples, record);
    EXPECT_EQ(record, from_wire(kEnvelope, with_samples));
    EXPECT_EQ(record.csi_data.data(), buffer);  // the sample buffer was kept
}

}  // namespace
