// Writes the seed corpora of the provider's fuzz targets from the PBX
// stand-in's own event and answer builders, so that every handler of the
// receive path is reached from the start, and the dictionary of the PBX's
// kind letters and event codes.
//
//   make_fuzz_seeds <folder>   writes <folder>/receive_path/*,
//                              <folder>/application_input/* and
//                              <folder>/receive_path.dict
#include <pbx/answers.h>
#include <pbx/call_events.h>
#include <pbx/device_events.h>
#include <pbx/feature_events.h>
#include <pbx/line_info_events.h>
#include <pbx/outgoing_events.h>
#include <pbx/phones.h>
#include <pbx/transfer_events.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using pbx::Bytes;

namespace {

// One payload of a seed, in the order it is to be dispatched.
struct Step {
  Bytes payload;
  // Becomes bit 0 of the step's flags byte: whether the payload answers a request that is still
  // pending. Unasked events leave it false.
  bool outstanding = false;
};

// One input of the receive-path target: the model byte, then per payload its
// flags, the content's length and the content (the frame's length field and
// payload, as the driver forwards it).
Bytes ReceiveInput(bool first_party, const std::vector<Step> &steps) {
  // Both lengths are two bytes, low byte first, and the outer one counts the inner one too. An
  // 8-byte payload becomes content 08 00 plus 8 bytes, preceded by flags and 0A 00: 13 bytes after
  // the model byte. A payload must therefore stay within 65533 bytes, or the outer length would
  // wrap and the steps behind it would be read from the wrong place.
  Bytes in{(std::uint8_t)(first_party ? 1 : 0)};
  for (const Step &s : steps) {
    Bytes content{(std::uint8_t)(s.payload.size() & 0xFF), (std::uint8_t)(s.payload.size() >> 8)};
    content.insert(content.end(), s.payload.begin(), s.payload.end());
    in.push_back(s.outstanding ? 1 : 0);
    in.push_back((std::uint8_t)(content.size() & 0xFF));
    in.push_back((std::uint8_t)(content.size() >> 8));
    in.insert(in.end(), content.begin(), content.end());
  }
  return in;
}

// Keeps the order of the frames, since a later event may depend on the state an earlier one set
// up.
std::vector<Step> Events(const std::vector<Bytes> &frames) {
  std::vector<Step> s;
  for (const Bytes &f : frames) s.push_back({f, false});
  return s;
}

// A request of the provider ("R" or "C", function code, port, ID) and the
// stand-in's answer to it.
Bytes Request(char kind, std::uint8_t func, std::uint16_t port, std::uint32_t id) {
  // Port and ID go low byte first, so 'R', 5, 0x1001, 0x105 gives 52 05 01 10 05 01 00 00.
  return {(std::uint8_t)kind, func, (std::uint8_t)(port & 0xFF), (std::uint8_t)(port >> 8), (std::uint8_t)id,
          (std::uint8_t)(id >> 8), (std::uint8_t)(id >> 16), (std::uint8_t)(id >> 24)};
}

void Write(const std::filesystem::path &dir, const std::string &name, const Bytes &data) {
  // Binary mode matters on Windows: text mode would put a 0D before each 0A byte and shift
  // everything the lengths describe. An existing file of the same name is replaced.
  std::ofstream out(dir / name, std::ios::binary);
  out.write((const char *)data.data(), (std::streamsize)data.size());
}

// Gathers named lists of steps first and writes them in one loop at the end, so that each list
// serves both PBX models.
void ReceiveSeeds(const std::filesystem::path &dir) {
  std::filesystem::create_directories(dir);
  std::vector<std::pair<std::string, std::vector<Step>>> all;
  // For events only: it marks every frame as not outstanding. The answers further down go into the
  // list directly because they need the flag.
  auto add = [&](const std::string &name, const std::vector<Bytes> &frames) { all.push_back({name, Events(frames)}); };
  // Joins whole scripts and hand-written lists of single events into one sequence, in the order
  // given.
  auto cat = [](std::vector<std::vector<Bytes>> parts) {
    std::vector<Bytes> r;
    for (auto &p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
  };

  add("internal_call", cat({pbx::script_internal_offered("E003", "E001", "203"), pbx::script_answered("E001", "E003"),
                            pbx::script_released("E001", "E003", "E003")}));
  add("trunk_call", cat({pbx::script_trunk_offered("T002", "E001", "0311112222"), pbx::script_answered("E001", "T002"),
                         {pbx::on_hold("E001", 0, "", "T002"), pbx::held_released("E001", 0, "", "T002")},
                         pbx::script_released("E001", "T002", "T002")}));
  add("abandoned", cat({pbx::script_trunk_offered("T001", "E002", "0399998888"), pbx::script_abandoned("T001", "E002")}));
  add("dialled", cat({pbx::script_dialled("E001", 0, "E002", "202"), pbx::ringback("E001", 0, "", "E002"),
                      pbx::busy("E001", 0, "", "E002", '2'), pbx::proceeding("E001", 0, "", "T001"),
                      {pbx::special_info("E001", 0), pbx::dial_tone("E001", 0, "", ""),
                       pbx::dialing("E001", 0, "", "", "0312345678"), pbx::far_held("E001", 0, "E002", 1)}}));
  add("transfer_conference",
      cat({pbx::script_answered("E001", "E002"),
           {pbx::setup_transfer("E001", 0, "", "E002"), pbx::setup_conference("E001", 0, "", "C001", "E003"),
            pbx::add_to_conference("E001", 0, "", "C001", "E003"), pbx::prepare_add_to_conference("E001", 0, "", "C001"),
            pbx::conference_set("C001"), pbx::conference_released("C001"), pbx::complete_call("E001", 0, "E002", '1'),
            pbx::uncomplete_call("E001", 0, "E002", '1')}}));
  // The pair 1, 5 comes first with state 1 and then twice with state 0, once naming an extension
  // last and once with all parties empty, so the order of these frames counts.
  add("park", {pbx::park_state(1, 5, 1, "T002", "E001", ""), pbx::park_state(1, 5, 0, "", "", "E002"),
               pbx::park_state(3, 64, 1, "E002", "E001", ""), pbx::park_state(1, 5, 0, "", "", "")});
  add("acd", {pbx::acd_status("E001", 0, 0, 7), pbx::acd_status("E001", 5, 5, 0x21, "0312345678", {1, 2, 3}, "T002"),
              pbx::acd_status("E001", 5, 6, 0)});
  pbx::ForwardReport f;
  // Only slots 0 and 5 are filled, so one report carries both set slots and slots left as
  // constructed.
  f.dnd = true;
  f.slots[0] = "301";
  f.slots[5] = "0312345678";
  add("forwarding", pbx::forwarding("E001", f));
  add("device", {pbx::out_of_service("E002"), pbx::in_service("E002"), pbx::dn_mode(2), pbx::ext_monitor("E002", 1, 1),
                 pbx::tone("E001", "E002"), pbx::sound("E001", 0, "E002", 3), pbx::terminal("E001", 1),
                 pbx::unknown_state("E001", 0, "E002"), pbx::paging("E001", 1), pbx::system_data_change(1),
                 pbx::system_data_change_ex("E001", 1), pbx::message_waiting("E001", 1)});
  add("line_info", cat({pbx::script_answered("E001", "E002"),
                        {pbx::receive_uui("E001", 0, "E002", {0x41, 0x42}), pbx::receive_reason("E001", 0, "E002", "FWD", "301"),
                         pbx::charging("E001", 0, "E002", "12 yen"),
                         pbx::gathered("E001", 0, "E002", 7, "1234", pbx::GatherEnd::TermDigit),
                         pbx::monitored_digit("E001", 0, "E002", '5'), pbx::generated("E001", 0, "E002", 9, 0),
                         pbx::path_through("E001", "*12#"), pbx::guidance_play_end("E001", "E002", '0'),
                         pbx::guidance_record_end("E001", "E002", '0')}}));
  add("phone", {pbx::phone_button_event("E001", 3, 1), pbx::phone_lamp_event("E001", 3, 2, 1),
                pbx::phone_ring_event("E001", 1, 3, 0), pbx::phone_display_event("E001", 0, "HELLO"),
                pbx::phone_volume_event("E001", 1, 5), pbx::phone_hook_event("E001", 1, 2),
                pbx::phone_buttoninfo_event("E001", 4, 0x21, "KEY")});
  // Every event code, with a few fields behind the port.
  for (int code = 0; code < 0x40; code++) {
    char name[32];
    snprintf(name, sizeof(name), "raw_%02x", code);
    // The same ten bytes follow every code, whatever fields its handler expects, so codes without
    // a builder call above get a seed too.
    add(name, {pbx::raw_event((std::uint8_t)code, {0x02, 0x01, 0x00, 0x03, 0x00, 0x02, 0x02, 0x10, 0x01, 0x01})});
  }
  // The answers to requests, outstanding and not.
  for (int func = 0; func <= 66; func++) {
    // The ID is 0x100 plus the function code, 0x100 to 0x142, which keeps it apart from the 0x201
    // to 0x206 of the "C" requests below.
    Bytes req = Request('R', (std::uint8_t)func, 0x1001, 0x100 + func);
    char name[32];
    snprintf(name, sizeof(name), "answer_r%02d", func);
    // Two answers carry the same ID: the first arrives while the request is outstanding, the
    // second, with other result values, when it is not marked so.
    all.push_back({name, {{pbx::result_payload(req, 0, 0), true}, {pbx::result_payload(req, 1, 7), false}}});
  }
  for (int func = 1; func <= 6; func++) {
    Bytes req = Request('C', (std::uint8_t)func, 0x1001, 0x200 + func);
    char name[32];
    snprintf(name, sizeof(name), "answer_c%02d", func);
    all.push_back({name, {{pbx::result_payload(req, 0, 0), true}}});
  }
  for (const auto &[name, steps] : all) {
    // The two files differ in their first byte alone. The 11 named lists, 64 raw events, 67 "R"
    // answers and 6 "C" answers make 148 lists, hence 296 files.
    Write(dir, name + "_3rd", ReceiveInput(false, steps));
    Write(dir, name + "_1st", ReceiveInput(true, steps));
  }
}

// One input of the application-input target for each entry point, with the
// structure's total size set and the records answered.
void ApplicationSeeds(const std::filesystem::path &dir) {
  // Writes 18 files: nine entry points for each of the two models.
  std::filesystem::create_directories(dir);
  for (int entry = 0; entry < 9; entry++) {
    for (int model = 0; model < 2; model++) {
      // Bit 0 is the model and bits 1 and 2 are always set, so the first byte is 6 or 7. The
      // header is padded with zeros to 19 bytes, and the block must start right behind it.
      Bytes in{(std::uint8_t)(model | 2 | 4), (std::uint8_t)entry, 0};
      in.resize(19, 0);
      Bytes block(entry == 0 ? 8 : 0, 0);
      if (entry == 0) {  // destination "202"
        // The leading 3 equals the number of digits, and each digit is a 16-bit character, low
        // byte first: seven bytes in all.
        block = {3, '2', 0, '0', 0, '2', 0};
      } else if (entry == 3) {  // one forwarding entry to "301"
        // The block is laid out as a TAPI LINEFORWARDLIST, whose first entry starts at byte 8.
        // Setting just the low byte of a field is enough because the rest is zero.
        block.assign(64, 0);
        block[4] = 1;   // dwNumEntries
        block[8] = 0x01;  // dwForwardMode
        block[24] = 8;  // dwDestAddressSize
        block[28] = 48;  // dwDestAddressOffset
        // The text lies at the offset given in byte 28. Three 16-bit digits and a zero terminator
        // fill the 8 bytes given as its size, 48 to 55, inside the 64-byte block.
        block[48] = '3', block[50] = '0', block[52] = '1';
      } else {
        block.assign(48, 0);
      }
      // The whole input is 26 bytes for entry 0, 83 for entry 3 and 67 for the others.
      in.insert(in.end(), block.begin(), block.end());
      char name[32];
      snprintf(name, sizeof(name), "entry%d_%s", entry, model ? "1st" : "3rd");
      Write(dir, name, in);
    }
  }
}

// Writes libFuzzer's dictionary syntax, name="value". Codes are written as \x escapes, so that
// values such as 0x22, the quote itself, cannot end the string early.
void Dictionary(const std::filesystem::path &file) {
  std::ofstream out(file);
  out << "# The PBX's kind letters and event codes.\n";
  for (char k : std::string("rcedkpslatfu")) out << "kind_" << k << "=\"" << k << "\"\n";
  for (int code = 0; code < 0x40; code++) {
    char line[64];
    // Letter and code form one token, so a mutation can insert both together: code 5 gives
    // event_05="e\x05".
    snprintf(line, sizeof(line), "event_%02x=\"e\\x%02x\"\n", code, code);
    out << line;
  }
  for (int func = 0; func <= 66; func++) {
    char line[64];
    // The name counts in decimal and the value is hexadecimal: function 10 gives
    // result_10="r\x0a". The range matches the "R" answers in the seeds.
    snprintf(line, sizeof(line), "result_%02d=\"r\\x%02x\"\n", func, func);
    out << line;
  }
}

}  // namespace

// A wrong argument count returns 2 before anything is written.
int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_fuzz_seeds <folder>\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  // The seed writers run before Dictionary because they create the target folder along with their
  // own; opening the dictionary file creates no folder.
  ReceiveSeeds(dir / "receive_path");
  ApplicationSeeds(dir / "application_input");
  Dictionary(dir / "receive_path.dict");
  return 0;
}
