#pragma once
// Translation of a wire-format CSI report into the CSI record.

#include "capture/decoded_csi.hpp"
#include "capture/wire.hpp"

namespace tessaline::csi {

// Builds the record for a frame's envelope and report. Never fails.
DecodedCsi from_wire(const wire::Envelope& envelope, const wire::CsiReport& report);

// The same into an existing record, whose every field is replaced; the record's sample
// buffer is reused.
void from_wire(const wire::Envelope& envelope, const wire::CsiReport& report, DecodedCsi& out);

// The format the classic chips would have reported for the same reception.
RxCsiFmt classic_data_format(const wire::CsiReport& report);

}  // namespace tessaline::csi
