#pragma once
// Text CSI array lines, as boards that log in the deferred-formatting encoding print each
// CSI measurement:
//   [seq,rssi,rate,noise_floor,channel,timestamp,sig_len,rx_state,...,count,[v1,v2,...],aa:bb:cc:dd:ee:ff]
// The header has at least 10 decimal integers, the last of which is the number of values;
// the MAC and the comma before it may be missing.

#include <optional>
#include <string_view>

#include "capture/decoded_csi.hpp"

namespace tessaline::csi {

// Reads one line into a record (mac, the eight header scalars, sequence_number, csi_data,
// csi_data_len; data_format Undefined; every optional field absent). A missing or invalid
// MAC gives 00:00:00:00:00:00. Any line that breaks the form gives none.
std::optional<DecodedCsi> decode_array_list(std::string_view line);

// Six colon-separated hexadecimal bytes, each with optional white space around it, an
// optional "+" and leading zeros: "0a:0B:00ff:+1:f:10". Anything else gives none.
std::optional<Mac> parse_mac(std::string_view text);

}  // namespace tessaline::csi
