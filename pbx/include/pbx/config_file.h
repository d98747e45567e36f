// The stand-in's configuration file: plain text, one setting per line.
//
//   # comment (also behind a setting)
//   preset small                  small | large | empty (the built-in models)
//   counts extensions=4 trunks=2 virtual=2 voicemail=1 conference=1 groups=1 cap=0
//   system version=2.05 number_mode=1 destination=0 keepalive=30 dtmf_min=80
//          dtmf_max=200 mw_max=16 value6=0 value7=0 value11a=0 value11b=0
//   link   keepalive_ms=0 login_unknown=1 block_records=32 terminal_subcode=48
//   ext 1  number=201 name="Front desk" login=0 ...
//   ext 2-4 mounted=0              an index may be N, N-M or *
//   vext 1 / trunk 1 / group 1 / vm 1 / conf 1 / cap 1   fields of that port
//   park GROUP SLOT state=1 partner=T001 holder=E001
//
// "preset" and "counts" must come before the entry lines: they regenerate every
// port with default numbers, names and keys. Ports are written as text ("E001",
// "T012", "-" for none). Lists: keys=1:E001,2:T001:ACCESS:RING
// buttons=1:903,2:1:202 (key:function[:data]) members=C001,E002
// members2=3:E003 (key:port). Field names: see config_file.cpp.
#pragma once

#include <string>

#include "pbx/config.h"

namespace pbx {

// Both return true with the model, or false with a message naming the line.
bool parse_config(const std::string& text, Config& out, std::string& error);
bool load_config_file(const std::string& path, Config& out, std::string& error);

// The whole model as a configuration text that parse_config reads back.
std::string config_to_text(const Config& config);

}  // namespace pbx
