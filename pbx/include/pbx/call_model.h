// The stand-in's calls: which parties a call joins and in which state it is,
// changed by the call-control requests the provider sends, with the events a
// PBX sends on the link when they change. The request's own answer comes
// from the default answers (or a script); this adds the events around it.
//
//   pbx::CallModelOptions o;  o.far_end = pbx::FarEnd::Answers;
//   standin.enable_call_model(o);   // make call, answer, drop ... raise events
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pbx/config.h"
#include "pbx/framing.h"
#include "pbx/line_info_events.h"

namespace pbx {

// What a party outside the PBX (a trunk destination) does with a call.
enum class FarEnd {
  NeverAnswers,  // rings on
  Answers,       // answers after far_end_delay
  Busy,          // is busy: the call is released after far_end_delay
  Releases,      // answers after far_end_delay, hangs up after release_delay
  Unavailable,   // cannot be reached: special information (a release without it)
  Rejects,       // refuses the call while it rings: released with reason 2
};

struct CallModelOptions {
  FarEnd far_end = FarEnd::Answers;
  std::chrono::milliseconds far_end_delay{0};
  std::chrono::milliseconds release_delay{0};
  // The events of a request go out before its answer (a PBX that reports
  // the change first), else after it.
  bool events_before_answer = false;
  // The caller's side of an outgoing call as well: dial tone (naming the
  // request's call), dialling, ringback or proceeding, busy, special
  // information and the release of a ringing call; hold reported at the
  // port. Off: only the called party's and the connect's events.
  bool caller_progress = false;
  // The trunk an outside number goes out on (1: T001 ...) while it is free;
  // 0, or a trunk in use: the first free one. The trunk hears its seizure
  // (dial tone and the number, naming the caller), the connect and the
  // release, as the caller does.
  int trunk = 0;
  // How long the PBX plays what a generate command asks for (the command
  // carries no duration): each generated digit, and a tone.
  std::chrono::milliseconds digit_time{100};
  std::chrono::milliseconds tone_time{3000};
};

// Events to send: now, or after a delay.
struct TimedEvent {
  std::chrono::milliseconds delay{0};
  Bytes payload;
  // The model's call a later event reports (0: none): a PBX says nothing
  // more of a call that has ended, so the event is not sent when its call
  // is gone by the time it is due.
  int call = 0;
  // The call ends with this event (its far end hung up): the model lets it
  // go once the event is sent, and keeps its parties in it until then.
  bool ends_call = false;
  // A far end's release, due later: the port that hears it. The payload is
  // built again when it is due, from the call as it is then (a party that
  // has put the call on hold meanwhile hears the release of a held call).
  std::string release_at{};
  // Once sent, the party the caller's port knows it is in the call with
  // (ModelCall::heard): a release before it went out names the party the
  // port knew till then.
  std::optional<std::string> heard{};
};

struct ConnectParts;
// The connect parts of one port. A virtual extension has no set to show
// its call: its port knows the call by the party in the far-end port field,
// so its connect names the party there as well as in item 0.
std::vector<Bytes> connect_at(const Config& config, const ConnectParts& c);

struct ModelCall {
  std::string a, b;            // caller and called port texts ("E001", "T001")
  int akey = 0, bkey = 0;      // the keys of the two parties
  std::uint32_t ahandle = 0;   // the provider's call handles named by requests
  std::uint32_t bhandle = 0;
  bool outside = false;        // b is a trunk towards an outside number
  bool from_outside = false;   // a is a trunk the call came in on: offered there
  // Refused: the caller met busy, special information or its own number and
  // hears it until it hangs up; nobody else is in the call, and its release
  // names `heard`, the party the caller's port was last told of ("" none).
  // A call its far party sent on elsewhere while the caller's port heard
  // nothing of it keeps there the party that sent it, until the new party
  // answers (rings_on_at).
  enum class State { Dialling, Ringing, Connected, Held, Refused } state = State::Ringing;
  std::string heard;
  // Placed while the caller's set is not played: the caller's port is told
  // nothing of the party its call rings at, only of the one it talks to.
  bool ringing_untold = false;
  // The party the caller's port knows it is in the call with.
  const std::string& caller_knows() const {
    static const std::string nobody;
    if (!heard.empty()) return heard;
    return ringing_untold && state == State::Ringing ? nobody : b;
  }
  // The ports told that they hold the call ("OH", or the setup of a
  // transfer): either party, or both, each until it takes the call back
  // (the call talks again once neither holds it); none while nobody was
  // told.
  std::vector<std::string> held_by;
  bool holds(const std::string& port) const {
    return std::find(held_by.begin(), held_by.end(), port) != held_by.end();
  }
  void hold_at(const std::string& port) {
    if (!holds(port)) held_by.push_back(port);
  }
  void take_back_at(const std::string& port) {
    held_by.erase(std::remove(held_by.begin(), held_by.end(), port), held_by.end());
  }
  // The party a ringing called port was told the call comes from, when not
  // the caller: a transfer completed while the consultation rang joins the
  // held party to it, and the called port hears so only when it answers.
  std::string offered_from;
  // The party the called port knows the call comes from.
  const std::string& callee_knows() const { return offered_from.empty() ? a : offered_from; }
  // The port knows this call by the handle (0 matches a side not named yet).
  bool known_at(const std::string& port, std::uint32_t handle) const {
    return (a == port && ahandle == handle) || (b == port && bhandle == handle);
  }
  // The caller's port hears where its call rings on (a redirect, a
  // forwarding) only while it knows the call by the party it rang and does
  // not hold it: one joined to a ringing consultation by a transfer was told
  // nothing of the join, and its release names the party it knows. Told a
  // ringback naming the new party, it would look for that party in the
  // release and find no call.
  bool caller_follows_ringing() const { return heard.empty() && !holds(a); }
  // Still ringing, the call rings on at port `to` instead (redirected,
  // forwarded on no answer), which knows it from the caller and has no
  // handle for it yet. A caller's port told so (a ringback naming `to`,
  // only while caller_follows_ringing) goes on following the ringing party;
  // one told nothing knows the call by the party it knew until `to` answers.
  void rings_on_at(const std::string& to, bool caller_told) {
    if (!caller_told) heard = caller_knows();
    offered_from.clear();
    b = to;
    bkey = 0;
    bhandle = 0;
  }
};

// What port hears when its call c is released: "DH" at the port told that
// it holds c, "DC" at any other.
Bytes released_at(const ModelCall& c, const std::string& port);
// What both sides hear when c ends while still ringing (reason '1' the
// caller gave up, '2' the called side): the ringing party stops ringing; a
// trunk bringing the call from outside stops offering it, any other caller
// is released (a caller holding the call, by the release of a held call).
// Each names the party its port was told of.
std::vector<Bytes> ringing_ended(const ModelCall& c, char reason);

// A conference on its conference port (number from 1): the port that set it
// up and the parties in it. A completion waiting at the PBX.
struct ModelConference {
  std::string owner;
  std::vector<std::string> parties;
  // Parties added while their consultation still rang: told only their
  // offering from the owner, they join when they answer.
  std::vector<std::string> ringing;
  // Parties that held their call when it was joined: told nothing of the
  // conference, each hears its end as the release of a held call.
  std::vector<std::string> held;
  // What party hears when it leaves the conference or the conference ends;
  // once it left, it holds nothing there.
  Bytes released_at(const std::string& party) const;
  void left(const std::string& party);
  // The model's call each party came in on: a far end that hangs up later
  // leaves the conference by it.
  std::map<std::string, int> came_from;
  // The party that came in on the call of that id and talks here still;
  // "" none.
  std::string party_of(int id) const;
};
struct ModelCompletion {
  std::string port, target;
  char mode = '0';
  // The numbers the call-back's offering and ringing show, as the PBX
  // knew them when it was asked for.
  std::string port_number, target_number;
  // The target was seen in a call other than the caller's own call to it
  // (a target that rang on unanswered was free all along): the call-back
  // rings once the target is free of it.
  bool target_was_busy = false;
};

// The park group of an extension port; 0 for any other port.
int park_group_of(const Config& config, const std::string& port);

class CallModel {
 public:
  explicit CallModel(CallModelOptions options = {}) : options_(options) {}
  const CallModelOptions& options() const { return options_; }
  void set_options(CallModelOptions o) { options_ = o; }
  // The events a request causes; a request the model does not know, or one
  // that names no call it has, causes none (a drop still releases its port).
  std::vector<TimedEvent> on_request(const Config& config, const Bytes& request);
  std::vector<ModelCall> calls() const;
  // Whether the call of that id (TimedEvent::call) is still going on.
  bool has_call(int id) const { return calls_.count(id) != 0; }
  // The call of that id ended by an event sent (TimedEvent::ends_call):
  // wherever it went since, the far end's part in it ends there (a parked
  // call frees its slot, a conference party leaves it). What the parties
  // hear of it then: a call-back waiting on a party it freed rings.
  std::vector<Bytes> end_call(int id);
  // An event sent that tells the caller's port of another party
  // (TimedEvent::heard).
  void told(int id, const std::string& heard) {
    if (auto it = calls_.find(id); it != calls_.end()) it->second.heard = heard;
  }
  // What port hears now when the call of that id is released (its
  // TimedEvent::release_at); nothing when the call is gone or port left it.
  // A call joined to another since goes on under a new id: the release
  // reaches its parties there, the one that took the port's place too.
  std::vector<Bytes> release_of(int id, const std::string& port) const;
  std::vector<ModelConference> conferences() const;
  // The parties waiting in a park slot: in no call above nor conference,
  // yet in a call still, which their hang-up ends.
  std::vector<std::string> parked_parties() const;
  void clear() {
    calls_.clear();
    parked_.clear();
    forwards_.clear();
    gathering_.clear();
    generating_.clear();
    monitoring_.clear();
    conferences_.clear();
    completions_.clear();
    moved_.clear();
    replaced_.clear();
  }
  // The provider's handles are its references on the link that gave them:
  // once no link is left, its recovery makes its calls again under handles
  // of its own choosing, so the calls go on unnamed.
  void forget_handles();
  // The answer to the last request when the model decides it (a park's
  // slot, a refused park, pickup or unpark); nullopt: the default answer.
  std::optional<Bytes> take_answer() { return std::exchange(answer_, std::nullopt); }
  // A port's forwarding as the PBX holds it; changed at the PBX's side
  // (slot 1-8 to dest, "" frees it; slot 0: do not disturb on when dest is
  // not empty): the report that tells the provider.
  ForwardReport forwarding_of(const std::string& port) const;
  std::vector<Bytes> change_forwarding(const std::string& port, int slot, const std::string& dest);
  // Digits pressed at port on its talking call: heard by the call's other
  // party, each monitored there and added to its gathering, which may end
  // by its count or terminator. Nobody hears them without a talking call.
  std::vector<Bytes> press_digits(const std::string& port, const std::string& digits);
  // The model's time: the steady clock unless a test gives its own.
  using Clock = std::chrono::steady_clock;
  void set_clock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  // The events of digit operations whose time came (a gathering's first or
  // inter-digit time-out, a generation played to its end), taken out of
  // the model; and when the next one is due.
  std::vector<Bytes> expire();
  std::optional<Clock::time_point> next_deadline() const;
  // A call from outside on trunk to the extension of number, ringing there
  // (model_outside_calls.cpp); nothing when nobody has the number or the
  // trunk or the extension is in a call (waiting parked too).
  std::vector<Bytes> offer_from_outside(const Config& config, const std::string& trunk, const std::string& number,
                                        const std::string& caller);
  // A call made at the telephone of port: it goes off-hook and dials
  // number, as a make call does but without a request, so no call handle is
  // named: the port hears its dial tone and dialling whatever the caller's
  // progress option, then the call rings where the number leads
  // (model_telephone_calls.cpp). Nothing when port is no extension, is in a
  // call or a conference, or the number leads back to it.
  std::vector<TimedEvent> call_from_telephone(const Config& config, const std::string& port, const std::string& number);
  // The party at port hangs up at its end (an outside caller, say): its
  // parked call frees the slot, else its call is released
  // (model_outside_calls.cpp); a port without a call leaves the conference
  // it is in, or ends the one it set up.
  std::vector<Bytes> hang_up(const std::string& port);
  // The call ringing at port is not answered: it goes where the port's
  // no-answer forwarding leads (model_no_answer.cpp). Nothing when none
  // rings there, the port forwards nowhere on no answer, or the party there
  // is in a call.
  std::vector<Bytes> ring_out(const Config& config, const std::string& port);

 private:
  // A call from c.a to the number dest: its events into out. false when
  // nobody can be rung (a caller told so is kept, Refused).
  bool place(const Config& config, ModelCall c, const std::string& dest, std::chrono::milliseconds now,
             std::vector<TimedEvent>& out, bool dial_tone_first = true);
  // The caller kept; its call's id.
  int keep_refused(ModelCall c, const std::string& heard);
  // The port is in a conference (as a party, or the port that set it up):
  // it talks there and makes no other call; a trunk there carries that call
  // and no other.
  bool conferenced(const std::string& port) const;
  // The port shows a call with party: one of its calls, as the port knows
  // the party there, or a conference it set up with the party in it, or
  // one it talks in that party set up. A release naming party at the port
  // is taken for that call.
  bool shows_party(const std::string& port, const std::string& party) const;
  // Playing the caller's set too, the PBX gives a telephone one active call:
  // one that talks, dials, hears a tone, is in a conference or waits in a
  // park slot takes no other (a make call, pickup or unpark there is
  // refused); a trunk carries one.
  bool engaged_port(const std::string& port) const;
  // The party at port is in a call the model's calls do not show it in: it
  // talks in a conference, or waits in a park slot, in that call still.
  // Its set played, it answers no other call and takes none back: that
  // call would be a second active one there, and the progress of a
  // consultation set up from it, naming no call, would go to the other.
  bool engaged_aside(const std::string& port) const;
  // The party at port waits in a park slot: in that call still, it is rung
  // by no other, whether the caller's set is played or not.
  bool waiting_parked(const std::string& port) const;
  // A call with a trunk rings at the port: a call sent on (a redirect, a
  // blind transfer) does not ring it there as well. Shown on its trunk's
  // line key as well as on the key it came to, the ringing call would lose
  // its place on that key to the new one, and its copy on the line key
  // would ring on for good.
  bool rung_by_trunk(const std::string& port) const;
  // Where a call to port `to` rings: there, or where the forwarding the PBX
  // holds for it sends the call (an extension of the model).
  std::string forwarded(const Config& config, std::string to) const;
  // The trunk port an outside call takes now; "" when every trunk is in use
  // (model_trunks.cpp).
  std::string outgoing_trunk(const Config& config) const;
  // What a request changes, before any call-back it let ring.
  std::vector<TimedEvent> apply_request(const Config& config, const Bytes& request);
  // Transfer, conference and completion requests (model_transfer.cpp);
  // false for any other request.
  bool on_transfer(const Config& config, const Bytes& request, std::vector<TimedEvent>& out);
  // Conference n ends: each party is released at its own port and at the
  // owner's, then the conference call (key: the owner's). A party hanging
  // up leaves its conference; false: port is in none and owns none.
  void end_conference(int n, int key, std::vector<TimedEvent>& out);
  bool hang_up_in_conference(const std::string& port, std::vector<TimedEvent>& out);
  // The answer or the drop of a party still ringing in a conference; false:
  // the request is not one.
  bool ringing_in_conference(const Bytes& request, std::vector<TimedEvent>& out);
  // A call-back rings as soon as its target, once busy, is free again and
  // its caller is free too, however either became free: a call dropped,
  // hung up, released by its far end, sent on or parked, a wait in a park
  // slot ended, a conference left or ended. So every change of the model
  // that may engage or free a party (a request, a hang-up, a far end's
  // release, a call ringing out, a call from outside or from a telephone)
  // ends by looking here, rather than each way of freeing a party on its
  // own.
  void ring_free_call_backs(std::vector<TimedEvent>& out);
  // The party at port is in a call (talking, dialling, ringing, hearing a
  // tone, holding), waits in a park slot or talks in a conference; a call
  // with `apart_from` alone does not count.
  bool in_call(const std::string& port, const std::string& apart_from = "") const;
  // A handle the provider gives a new call of port names that call alone:
  // a call the PBX still has under it at port keeps going unnamed there.
  void forget_handle(const std::string& port, std::uint32_t handle);
  // The device-specific requests' events (feature_events.cpp).
  void on_feature_request(const Config& config, const Bytes& request, std::vector<TimedEvent>& out);
  // Park, pickup, unpark and forwarding (model_park_forward.cpp); false: not
  // one of them.
  bool on_park_request(const Config& config, const Bytes& request, std::vector<TimedEvent>& out);
  // Pickup and unpark with call-back (model_callback.cpp); false: neither.
  bool on_callback_request(const Config& config, const Bytes& request, std::vector<TimedEvent>& out);
  // A parked party: held while parked, and its hang-up frees the slot
  // (model_parked.cpp). The parked call of port whose party's call handle
  // is handle (0: any of port); false: none.
  void hold_parked(const std::string& parked, std::vector<TimedEvent>& out) const;
  bool release_parked(const std::string& port, std::uint32_t handle, std::vector<TimedEvent>& out);
  // The call parked in group's slot, taken out for port (its call handle
  // handle) and made the port's connected call, the slot told freed with
  // port as retriever; the call as made (its id in *made when asked), or
  // nothing when the slot is empty.
  std::optional<ModelCall> unpark_to(int group, int slot, const std::string& port, std::uint32_t handle,
                                     std::vector<TimedEvent>& out, int* made = nullptr);
  // User-user information carried to the far party, and charging at the end
  // of an answered outside call (model_uui_charging.cpp).
  bool on_uui_request(const Bytes& request, std::vector<TimedEvent>& out);
  static void charge_at_end(const ModelCall& c, std::chrono::milliseconds at, std::vector<TimedEvent>& out);
  struct Parked {
    ModelCall call;
    std::string parked, parker;
    int id = 0;  // the call's id while it talked
  };
  // What port hears when the party waiting in slot (group, slot) hangs up:
  // the slot freed without a retriever, then its own release (none at any
  // other port).
  static std::vector<Bytes> parked_release(const std::pair<int, int>& slot, const Parked& p, const std::string& port);
  std::map<std::pair<int, int>, Parked> parked_;  // by group and slot
  std::map<std::string, ForwardReport> forwards_;  // by port
  // The digit commands (model_digits.cpp): a gathering, a generation and
  // monitoring by port, each on the call the port had when it began (its
  // id; 0: a call the model does not hold). The call's end ends them
  // without a word: the provider forgets them with the call.
  std::vector<TimedEvent> on_command(const Bytes& command);
  void forget_digits_of_ended_calls();
  struct Gathering {
    int call = 0;
    std::uint32_t id = 0;
    std::size_t count = 0;
    char term = 0;
    std::string digits;
    std::chrono::milliseconds first{0}, inter{0};  // 0: no time-out
    std::optional<Clock::time_point> due;          // the time-out running
  };
  std::map<std::string, Gathering> gathering_;
  // A generation of digits or a tone at a port (one at a time): its
  // end-to-end ID and when it has played out.
  struct Generation {
    int call = 0;
    std::uint32_t id = 0;
    Clock::time_point due;
  };
  std::map<std::string, Generation> generating_;
  std::map<std::string, int> monitoring_;  // the call monitored, by port
  std::function<Clock::time_point()> now_ = [] { return Clock::now(); };
  std::optional<Bytes> answer_;
  CallModelOptions options_;
  std::map<int, ModelCall> calls_;  // by id
  // A call that goes on under a new id (a transfer joined it to another
  // call): that id, and the party that took the place of the port that
  // left it. A far end that hangs up later does so whatever became of its
  // call at the PBX, so its release follows the call there.
  struct Moved {
    int id = 0;
    std::string left, joined;
  };
  std::map<int, Moved> moved_;  // by the id the call had
  // A party that took another's place in a call that kept its id (a
  // pickup, a redirect, a forward on no answer): the port that left and
  // the one that took its place, in their order, by the call's id.
  std::map<int, std::vector<std::pair<std::string, std::string>>> replaced_;
  // The id the call of that id goes on under now, and in *port the party
  // that stands there now for the port named.
  int now_of(int id, std::string* port) const;
  // A call joined under a new id: the calls it was made of lead there.
  void moved(int from, int to, const std::string& left, const std::string& joined);
  void replaced(int id, const std::string& left, const std::string& joined);
  // The call of that id talks on somewhere: among the calls, in a park slot
  // or in a conference. Moves that lead nowhere else are forgotten.
  bool goes_on(int id) const;
  void forget_ended_moves();
  std::map<int, ModelConference> conferences_;  // by conference port number
  std::vector<ModelCompletion> completions_;
  int next_id_ = 1;
};

// The configuration with the calls the model has made shown in its ports'
// statuses, as the status answers give them.
Config status_with_calls(const Config& config, const CallModel& model);
// A make-call request on `key` from a port that talks on another key in a
// call the configuration started with: that call goes on hold first. The
// events to send before the model's; the configuration shows it held.
std::vector<Bytes> hold_talking_configured_call(Config& config, const CallModel& model, const std::string& port,
                                                int key);

}  // namespace pbx
