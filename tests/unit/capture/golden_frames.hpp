#pragma once
// Whole frames written byte by byte from the layout tables (before COBS encoding), with the
// record each one must decode to.

#include <cstdint>
#include <vector>

#include "capture/decoded_csi.hpp"

namespace golden {

using Bytes = std::vector<std::uint8_t>;
using tessaline::csi::DecodedCsi;
using tessaline::csi::RxCsiFmt;
namespace wire = tessaline::wire;

// A wire-format CSI report: Classic vendor values, Controlled stimulus, MAC header, samples.
inline Bytes wire_classic_report() {
    return {
        0x01,                                // envelope: wire_version 1
        0x10, 0x11, 0x12, 0x13, 0x14, 0x15,  //   node_id
        0xAC, 0x02,                          //   session_id 300
        0x02,                                //   source Synthetic
        0xFF, 0xFF, 0x03,                    //   stream_seq 65535
        0x00,                                // body: CsiReport
        0x85, 0x80, 0x80, 0x80, 0x10,        //   timestamp_us 2^32 + 5
        0xD3,                                //   rssi -45
        0xA4,                                //   noise_floor -92
        0x06,                                //   channel 6
        0x01,                                //   secondary_channel Above
        0x01, 0x01,                          //   channel_bandwidth Some(Mhz40)
        0x03,                                //   ppdu Ht
        0x01, 0x07,                          //   mcs Some(7)
        0x01, 0x01,                          //   stbc Some(true)
        0x01, 0x00,                          //   sgi Some(false)
        0x02,                                //   n_rx 2
        0x00,                                //   n_ss None
        0x01, 0x01,                          //   antenna Some(1)
        0xAC, 0x02,                          //   sig_len 300
        0x00,                                //   rx_state 0
        0x01, 0x01,                          //   not_sounding Some(true)
        0x00,                                //   aggregation None
        0x01, 0xB4, 0x24,                    //   sequence_number Some(4660)
        0x01,                                //   vendor Classic:
        0x0B, 0x01, 0x01, 0x00, 0x03,        //     rate 11, sig_mode 1, smoothing, !fec_coding, ampdu_cnt 3
        0x00,                                //   stimulus Controlled:
        0x09, 0x81, 0x04,                    //     setup_id 9, instance_id 513
        0x20, 0x21, 0x22, 0x23, 0x24, 0x25,  //     peer
        0x01,                                //   mac_header Some:
        0x88, 0x01,                          //     frame_control 136
        0x30, 0x31, 0x32, 0x33, 0x34, 0x35,  //     addr1
        0x40, 0x41, 0x42, 0x43, 0x44, 0x45,  //     addr2
        0x50, 0x51, 0x52, 0x53, 0x54, 0x55,  //     addr3
        0x00,                                //     seq_ctrl 0
        0x00,                                //   payload Samples:
        0x02, 0x0D, 0x01,                    //     kind 2, layout ClassicAboveHt40Stbc, first_word_invalid
        0x04, 0x01, 0xFF, 0x7F, 0x80,        //     samples 1, -1, 127, -128
    };
}

inline DecodedCsi wire_classic_record() {
    DecodedCsi r;
    r.mac = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45};  // addr2 of the MAC header
    r.rssi = -45;
    r.timestamp = 5;
    r.rate = 11;
    r.noise_floor = -92;
    r.sig_len = 300;
    r.rx_state = 0;
    r.channel = 6;
    r.sequence_number = 4660;
    r.data_format = RxCsiFmt::SecaHtBw40Stbc;
    r.csi_data_len = 4;
    r.csi_data = {1, -1, 127, -128};
    r.sgi = 0;
    r.secondary_channel = 1;
    r.bandwidth = 1;
    r.antenna = 1;
    r.sig_mode = 1;
    r.mcs = 7;
    r.smoothing = 1;
    r.not_sounding = 1;
    r.stbc = 1;
    r.fec_coding = 0;
    r.ampdu_cnt = 3;
    r.wire_version = 1;
    r.node_id = wire::Mac{0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    r.session_id = 300;
    r.stream_seq = 65535;
    r.source = wire::SourceKind::Synthetic;
    r.timestamp_us = (std::uint64_t{1} << 32) + 5;
    r.ppdu = wire::PpduFormat::Ht;
    r.bandwidth_mhz = 40;
    r.layout = wire::LayoutId::ClassicAboveHt40Stbc;
    r.first_word_invalid = true;
    r.n_rx = 2;
    r.stimulus = wire::Stimulus{wire::Stimulus::Controlled{9, 513, {0x20, 0x21, 0x22, 0x23, 0x24, 0x25}}};
    r.mac_header = wire::MacHeader{136,
                                   {0x30, 0x31, 0x32, 0x33, 0x34, 0x35},
                                   {0x40, 0x41, 0x42, 0x43, 0x44, 0x45},
                                   {0x50, 0x51, 0x52, 0x53, 0x54, 0x55},
                                   0};
    return r;
}

// A wire-format CSI report: He vendor values, Ambient stimulus, no header, grouped data,
// and two bytes after the body that must be ignored.
inline Bytes wire_he_grouped_report() {
    return {
        0x01,                                // envelope: wire_version 1
        0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,  //   node_id
        0x00,                                //   session_id 0
        0x00,                                //   source EspVendor
        0x01,                                //   stream_seq 1
        0x00,                                // body: CsiReport
        0xC0, 0x84, 0x3D,                    //   timestamp_us 1000000
        0xC4,                                //   rssi -60
        0xA0,                                //   noise_floor -96
        0x24,                                //   channel 36
        0x02,                                //   secondary_channel Below
        0x00,                                //   channel_bandwidth None
        0x06,                                //   ppdu HeSu
        0x00, 0x00, 0x00,                    //   mcs, stbc, sgi None
        0x01,                                //   n_rx 1
        0x01, 0x02,                          //   n_ss Some(2)
        0x00,                                //   antenna None
        0x34,                                //   sig_len 52
        0x03,                                //   rx_state 3
        0x00,                                //   not_sounding None
        0x01, 0x00,                          //   aggregation Some(false)
        0x00,                                //   sequence_number None
        0x02,                                //   vendor He:
        0x07, 0x02, 0x01,                    //     rate 7, cur_bb_format 2, rx_channel_estimate_info_vld
        0x80, 0x02,                          //     rx_channel_estimate_len 256
        0xE4, 0x04,                          //     dump_len 612
        0x00, 0x05, 0x0A,                    //     !is_group, rxend_state 5, rxmatch 0b1010
        0xFF, 0xFF, 0xFF, 0xFF, 0x0F,        //     extra_word 4294967295
        0x01, 0x03, 0x01,                    //     extra_half 1, sigb_len 3, cur_single_mpdu
        0x01,                                //   stimulus Ambient:
        0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5,  //     peer
        0x00,                                //   mac_header None
        0x01,                                //   payload Grouped:
        0x04, 0x02, 0xF3, 0x01, 0xF2, 0x01,  //     ng 4, nb 2, sc_start -122, n_sc 242
        0x07, 0x08,                          //     extra1 7, extra2 8
        0x03, 0x00, 0x10, 0xFF,              //     data 0, 16, 255
        0xEE, 0xEE,                          // after the body: ignored
    };
}

inline DecodedCsi wire_he_grouped_record() {
    DecodedCsi r;
    r.mac = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};  // the stimulus's peer
    r.rssi = -60;
    r.timestamp = 1000000;
    r.rate = 7;
    r.noise_floor = -96;
    r.sig_len = 52;
    r.rx_state = 3;
    r.channel = 36;
    r.sequence_number = 0;
    r.data_format = RxCsiFmt::Undefined;
    r.csi_data_len = 0;
    r.aggregation = 0;
    r.dump_len = 612;
    r.cur_bb_format = 2;
    r.rx_channel_estimate_info_vld = 1;
    r.rx_channel_estimate_len = 256;
    r.second = 2;
    r.is_group = 0;
    r.rxend_state = 5;
    r.rxmatch3 = 1;
    r.rxmatch2 = 0;
    r.rxmatch1 = 1;
    r.rxmatch0 = 0;
    r.sigb_len = 3;
    r.cur_single_mpdu = 1;
    r.wire_version = 1;
    r.node_id = wire::Mac{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    r.session_id = 0;
    r.stream_seq = 1;
    r.source = wire::SourceKind::EspVendor;
    r.timestamp_us = 1000000;
    r.ppdu = wire::PpduFormat::HeSu;
    r.n_rx = 1;
    r.n_ss = 2;
    r.stimulus = wire::Stimulus{wire::Stimulus::Ambient{{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5}}};
    r.grouped = tessaline::csi::GroupedReport{4, 2, -122, 242, 7, 8, {0x00, 0x10, 0xFF}};
    return r;
}

// A wire-format report with no vendor values, an Observed stimulus and a variation payload.
inline Bytes wire_variation_report() {
    return {
        0x01,                                // envelope: wire_version 1
        0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  //   node_id
        0x05,                                //   session_id 5
        0x01,                                //   source Ieee80211bf
        0x00,                                //   stream_seq 0
        0x00,                                // body: CsiReport
        0x00, 0x00, 0x00, 0x01,              //   timestamp_us 0, rssi 0, noise_floor 0, channel 1
        0x00,                                //   secondary_channel None
        0x01, 0x00,                          //   channel_bandwidth Some(Mhz20)
        0x02,                                //   ppdu NonHt
        0x00, 0x00,                          //   mcs, stbc None
        0x01, 0x01,                          //   sgi Some(true)
        0x00, 0x00, 0x00,                    //   n_rx 0, n_ss None, antenna None
        0x00, 0x00,                          //   sig_len 0, rx_state 0
        0x00, 0x00, 0x00,                    //   not_sounding, aggregation, sequence_number None
        0x00,                                //   vendor None
        0x02,                                //   stimulus Observed:
        0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5,  //     peer
        0x09,                                //     observed_code 9
        0x00,                                //   mac_header None
        0x02, 0xE8, 0x07,                    //   payload Variation 1000
    };
}

inline DecodedCsi wire_variation_record() {
    DecodedCsi r;
    r.mac = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5};
    r.channel = 1;
    r.data_format = RxCsiFmt::Bw20;
    r.sgi = 1;
    r.wire_version = 1;
    r.node_id = wire::Mac{0, 0, 0, 0, 0, 1};
    r.session_id = 5;
    r.stream_seq = 0;
    r.source = wire::SourceKind::Ieee80211bf;
    r.timestamp_us = 0;
    r.ppdu = wire::PpduFormat::NonHt;
    r.bandwidth_mhz = 20;
    r.n_rx = 0;
    r.stimulus = wire::Stimulus{wire::Stimulus::Observed{{0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5}, 9}};
    r.variation = 1000;
    return r;
}

// A wire-format session announcement.
inline Bytes wire_session_header() {
    return {
        0x01,                                // envelope: wire_version 1
        0x10, 0x11, 0x12, 0x13, 0x14, 0x15,  //   node_id
        0x07,                                //   session_id 7
        0x00,                                //   source EspVendor
        0x00,                                //   stream_seq 0
        0x01,                                // body: SessionHeader
        0x05,                                //   chip Esp32C6
        0x01, 0x02, 0x03,                    //   firmware 1.2.3
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF,        //   header_value 2^64 - 1
        0xFF, 0xFF, 0xFF, 0xFF, 0x01,        //
        0x01,                                //   wall_clock_anchor Some(1700000000000)
        0x80, 0xD0, 0x95, 0xFF, 0xBC, 0x31,  //
    };
}

// PacketA of the classic ESP32 family, with a date and time and bytes after the packet.
inline Bytes packet_a() {
    return {
        0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,  // mac
        0x59,                                // rssi -45
        0xFF, 0xFF, 0xFF, 0xFF, 0x0F,        // timestamp 4294967295
        0x0B,                                // rate 11
        0x01,                                // sgi 1
        0x02,                                // secondary_channel 2
        0x0D,                                // channel 13
        0x01,                                // bandwidth 1
        0x00,                                // antenna 0
        0x01,                                // sig_mode 1
        0x07,                                // mcs 7
        0x01,                                // smoothing 1
        0x00,                                // not_sounding 0
        0x01,                                // aggregation 1
        0x00,                                // stbc 0
        0x01,                                // fec_coding 1
        0x00,                                // ampdu_cnt 0
        0xB7, 0x01,                          // noise_floor -92
        0x04,                                // rx_state 4
        0x80, 0x01,                          // sig_len 128
        0x01,                                // date_time Some:
        0xE8, 0x0F, 0x05, 0x01, 0x0C,        //   2024-05-01 12:00:00.250
        0x00, 0x00, 0xFA, 0x01,              //
        0xFF, 0xFF, 0x03,                    // sequence_number 65535
        0x06,                                // data_format SecbHtBw40
        0x80, 0x01,                          // csi_data_len 128 (not the real count)
        0x03, 0x05, 0xFB, 0x00,              // csi_data 5, -5, 0
        0xDE, 0xAD,                          // after the packet: ignored
    };
}

inline DecodedCsi packet_a_record() {
    DecodedCsi r;
    r.mac = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    r.rssi = -45;
    r.timestamp = 4294967295u;
    r.rate = 11;
    r.noise_floor = -92;
    r.sig_len = 128;
    r.rx_state = 4;
    r.channel = 13;
    r.sequence_number = 65535;
    r.data_format = RxCsiFmt::SecbHtBw40;
    r.csi_data_len = 128;
    r.csi_data = {5, -5, 0};
    r.date_time = tessaline::csi::DateTime{2024, 5, 1, 12, 0, 0, 250};
    r.sgi = 1;
    r.secondary_channel = 2;
    r.bandwidth = 1;
    r.antenna = 0;
    r.sig_mode = 1;
    r.mcs = 7;
    r.smoothing = 1;
    r.not_sounding = 0;
    r.aggregation = 1;
    r.stbc = 0;
    r.fec_coding = 1;
    r.ampdu_cnt = 0;
    return r;
}

// PacketBc5 of the ESP32-C5.
inline Bytes packet_bc5() {
    return {
        0x24, 0x0A, 0xC4, 0x00, 0x11, 0x22,  // mac
        0x01,                                // rssi -1
        0xC0, 0x84, 0x3D,                    // timestamp 1000000
        0x00,                                // rate 0
        0xC7, 0x01,                          // noise_floor -100
        0x34,                                // sig_len 52
        0x00,                                // rx_state 0
        0xE4, 0x04,                          // dump_len 612
        0x02,                                // cur_bb_format 2
        0x01,                                // rx_channel_estimate_info_vld 1
        0x80, 0x02,                          // rx_channel_estimate_len 256
        0x01,                                // second 1
        0x24,                                // channel 36
        0x00,                                // is_group 0
        0x05,                                // rxend_state 5
        0x01, 0x00, 0x01,                    // rxmatch3 1, rxmatch2 0, rxmatch1 1
        0x00,                                // date_time None
        0x2A,                                // sequence_number 42
        0x02,                                // csi_data_len 2
        0x0E,                                // data_format Undefined
        0x02, 0x80, 0x7F,                    // csi_data -128, 127
    };
}

inline DecodedCsi packet_bc5_record() {
    DecodedCsi r;
    r.mac = {0x24, 0x0A, 0xC4, 0x00, 0x11, 0x22};
    r.rssi = -1;
    r.timestamp = 1000000;
    r.rate = 0;
    r.noise_floor = -100;
    r.sig_len = 52;
    r.rx_state = 0;
    r.channel = 36;
    r.sequence_number = 42;
    r.data_format = RxCsiFmt::Undefined;
    r.csi_data_len = 2;
    r.csi_data = {-128, 127};
    r.dump_len = 612;
    r.cur_bb_format = 2;
    r.rx_channel_estimate_info_vld = 1;
    r.rx_channel_estimate_len = 256;
    r.second = 1;
    r.is_group = 0;
    r.rxend_state = 5;
    r.rxmatch3 = 1;
    r.rxmatch2 = 0;
    r.rxmatch1 = 1;
    return r;
}

// PacketBc6 of the ESP32-C6, with a date and time.
inline Bytes packet_bc6() {
    return {
        0x40, 0x4C, 0xCA, 0x01, 0x02, 0x03,  // mac
        0x77,                                // rssi -60
        0x95, 0x9A, 0xEF, 0x3A,              // timestamp 123456789
        0x07,                                // rate 7
        0xBF, 0x01,                          // noise_floor -96
        0x64,                                // sig_len 100
        0x01,                                // rx_state 1
        0x80, 0x01,                          // dump_len 128
        0x03,                                // sigb_len 3
        0x01,                                // cur_single_mpdu 1
        0x05,                                // cur_bb_format 5
        0x01,                                // rx_channel_estimate_info_vld 1
        0x80, 0x01,                          // rx_channel_estimate_len 128
        0x00,                                // second 0
        0x0B,                                // channel 11
        0x01,                                // is_group 1
        0x00,                                // rxend_state 0
        0x00, 0x01, 0x00, 0x01,              // rxmatch3 0, rxmatch2 1, rxmatch1 0, rxmatch0 1
        0x01,                                // date_time Some:
        0xE9, 0x0F, 0x0C, 0x1F, 0x17,        //   2025-12-31 23:59:59.999
        0x3B, 0x3B, 0xE7, 0x07,              //
        0xAC, 0x02,                          // sequence_number 300
        0x04,                                // csi_data_len 4
        0x01,                                // data_format HtBw20
        0x04, 0x00, 0x01, 0xFE, 0x7F,        // csi_data 0, 1, -2, 127
    };
}

inline DecodedCsi packet_bc6_record() {
    DecodedCsi r;
    r.mac = {0x40, 0x4C, 0xCA, 0x01, 0x02, 0x03};
    r.rssi = -60;
    r.timestamp = 123456789;
    r.rate = 7;
    r.noise_floor = -96;
    r.sig_len = 100;
    r.rx_state = 1;
    r.channel = 11;
    r.sequence_number = 300;
    r.data_format = RxCsiFmt::HtBw20;
    r.csi_data_len = 4;
    r.csi_data = {0, 1, -2, 127};
    r.date_time = tessaline::csi::DateTime{2025, 12, 31, 23, 59, 59, 999};
    r.dump_len = 128;
    r.cur_bb_format = 5;
    r.rx_channel_estimate_info_vld = 1;
    r.rx_channel_estimate_len = 128;
    r.second = 0;
    r.is_group = 1;
    r.rxend_state = 0;
    r.rxmatch3 = 0;
    r.rxmatch2 = 1;
    r.rxmatch1 = 0;
    r.rxmatch0 = 1;
    r.sigb_len = 3;
    r.cur_single_mpdu = 1;
    return r;
}

}  // namespace golden
