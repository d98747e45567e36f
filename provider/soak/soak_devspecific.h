// The parameter blocks a soak application hands to the device-specific
// entry points: a three-byte command and its text, valid mostly, one that
// the provider must refuse now and then (an unknown command, a text out of
// range, a size that does not fit the text).
#pragma once

#include <cstdint>
#include <random>
#include <string>

#include "pbx/config.h"

namespace soak {

struct DevSpecificBlock {
  std::string bytes;        // the block (the buffer may be longer than size)
  std::uint32_t size = 0;   // dwSize handed over
  bool on_call = false;     // the command acts on a call: hdCall is given
};

// A block for TSPI_lineDevSpecific; call_known: the application has a call
// it may name (else only line commands are picked).
DevSpecificBlock line_dev_specific_block(std::mt19937_64 &rng, const pbx::Config &config, bool call_known);
// A parameter text for TSPI_phoneDevSpecific (its size is its length).
std::string phone_dev_specific_block(std::mt19937_64 &rng);

// The block as a person reads it: printable bytes as they are, others \xNN.
std::string printable(const std::string &bytes, std::size_t size);

}  // namespace soak
