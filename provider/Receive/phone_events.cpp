// What a key telephone reports: a button pressed or released, a lamp, the
// ringer, the display, a volume, a hook switch, a button reprogrammed. The
// phone entry and its button records are kept current here for the phone
// queries, and TAPI hears of each change through the phone's event
// procedure.
//
// The dispatcher holds the port's "LINE" lock; the phone exports hold
// "PHONE" + port while they read or write the same entry, so each handler
// takes "PHONE" inside "LINE" (no export takes "LINE" under "PHONE"). The
// event procedure is called under it. IDs, key numbers and widths from the PBX are checked against
// the phone's own table before anything is written.
#include <cstring>

#include <tapi/phone_consts.h>

#include "vtsp_lock.h"
#include "vtsp_phone.h"
#include "vtsp_rcv.h"
#include "vtsp_tables.h"

namespace {

#define VTSP_PHONE_OPEN 1
#define VTSP_DISPLAY_ROW 28
#define VTSP_DISPLAY_CHARS 84
#define VTSP_LEVEL_MAX 15
#define VTSP_ADDTEXT_MAX 33

// The TAPI messages to send once the lock is released (the ring event may
// report its mode and its volume).
struct Message {
  DWORD msg, p1, p2, p3;
};
struct Notice {
  int count = 0;
  Message m[2];
  void Add(DWORD msg, DWORD p1, DWORD p2, DWORD p3) {
    if (count < 2) m[count++] = {msg, p1, p2, p3};
  }
};

struct Held {
  VTSP_PHNTBL *ph = nullptr;
  VTSP_EXTTBL *ext = nullptr;
  char port[VTSP_PORTID_SIZE] = {};
};

// The phone of the event's extension, locked; false (error record filled)
// when the port is not an extension with a phone or the lock fails.
bool Take(const char *name, DWORD extk_flag, DWORD extk_idx, Held *h) {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (extk_flag != VTSP_EXTK_EXT) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, extk_flag, "%s NG End  extk_flag", name);
    return false;
  }
  if (b == nullptr || G_tsp_exttblp == nullptr || G_tsp_phntblp == nullptr || extk_idx >= b->ext_portnum) {
    rcv_SetErr(VTSP_ERR_RCV_PORT, extk_idx, "%s NG End  extk_idx", name);
    return false;
  }
  h->ext = &G_tsp_exttblp[extk_idx];
  h->ph = &G_tsp_phntblp[extk_idx];
  memcpy(h->port, h->ext->port, VTSP_PORTID_SIZE - 1);
  h->port[VTSP_PORTID_SIZE - 1] = '\0';
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemLock(VTSP_LOCK_PHONE, h->port, VTSP_LOCKWAIT_INFINITE, &c, &d) != 0) {
    rcv_SetErr(c, d, "%s com_ShiteiSemLock TABLE NAME=%s%s", name, VTSP_LOCK_PHONE, h->port);
    return false;
  }
  return true;
}

// Sends the notice and releases the phone. The notice goes while the lock
// is held, as a line's events do: TSPI_phoneClose takes it, so no event
// reaches TAPI once the close has returned. rc is the handler's result.
int Give(const char *name, Held *h, const Notice &n, int rc) {
  if (n.count != 0 && h->ph->phoneState == VTSP_PHONE_OPEN && h->ph->lpfnEventProc != nullptr)
    for (int k = 0; k < n.count; k++)
      h->ph->lpfnEventProc(h->ph->htPhone, n.m[k].msg, n.m[k].p1, n.m[k].p2, n.m[k].p3);
  VTSP_ERRCODE c = 0;
  DWORD d = 0;
  if (com_ShiteiSemUnLock(VTSP_LOCK_PHONE, h->port, &c, &d) != 0) {
    rcv_SetErr(c, d, "%s com_ShiteiSemUnLock TABLE NAME=%s%s", name, VTSP_LOCK_PHONE, h->port);
    rc = -1;
  }
  return rc;
}

// The phone must be open; a closed one takes no event.
bool Open(const char *name, const Held &h) {
  if (h.ph->phoneState == VTSP_PHONE_OPEN) return true;
  rcv_ErrLog(0, 0, "%s フォンオープン状態でない", name);
  return false;
}

// Items 0 .. count-1 are there, each at least one byte.
bool Items(const char *name, const VTSP_EVENTPART *ev, int count) {
  for (int k = 0; k < count; k++)
    if (ev->item[k].len == 0) {
      rcv_SetErr(VTSP_ERR_RCV_PORT, (DWORD)k, "%s NG End  item %d missing", name, k);
      return false;
    }
  return true;
}

BYTE Byte(const VTSP_EVENTPART *ev, int k) { return ev->item[k].data[0]; }

DWORD Buttons(const VTSP_PHNTBL *ph) {
  if (ph->btnlamptblp == nullptr) return 0;
  return ph->btnlamp_num < VTSP_BTNLAMP_NUM ? ph->btnlamp_num : VTSP_BTNLAMP_NUM;
}

// A button or lamp ID the phone has; false (error record filled) otherwise.
bool IdOk(const char *name, const VTSP_PHNTBL *ph, DWORD id) {
  if (id < Buttons(ph)) return true;
  rcv_SetErr(VTSP_ERR_RCV_PORT, id, "%s NG End  ID %lu not below the button count", name, (unsigned long)id);
  return false;
}

DWORD Level(const char *name, BYTE v) {
  if (v <= VTSP_LEVEL_MAX) return v;
  rcv_ErrLog(VTSP_ERR_RCV_PORT, v, "%s level %u read as 15", name, (unsigned)v);
  return VTSP_LEVEL_MAX;
}

// The device bits the phone has; false (error record filled) when none.
bool Devices(const char *name, BYTE bits) {
  if ((bits & 7) != 0) return true;
  rcv_SetErr(VTSP_ERR_RCV_PORT, bits, "%s NG End  no device in 0x%02x", name, (unsigned)bits);
  return false;
}

bool Programmable(DWORD id) { return (id >= 28 && id <= 75) || (id >= 101 && id <= 214); }

// The body of every handler: take the phone, run fill when it is open, send
// what fill asked for.
template <typename Fill>
int Handle(const char *name, DWORD extk_flag, DWORD extk_idx, Fill fill) {
  Held h;
  if (!Take(name, extk_flag, extk_idx, &h)) return -1;
  Notice n;
  int rc = 0;
  if (Open(name, h)) rc = fill(h, &n);
  if (rc != 0) n.count = 0;
  return Give(name, &h, n, rc);
}

} // namespace

extern "C" int rcv_Event_Button(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *ev) {
  const char *name = "rcv_Event_Button";
  return Handle(name, extk_flag, extk_idx, [&](Held &h, Notice *n) {
    if (!Items(name, ev, 2)) return -1;
    DWORD id = Byte(ev, 0);
    if (!IdOk(name, h.ph, id)) return -1;
    VTSP_BTNLAMPTBL &btn = h.ph->btnlamptblp[id];
    btn.dwButtonID = id;
    BYTE s = Byte(ev, 1);
    DWORD state = s == 0 ? PHONEBUTTONSTATE_DOWN : s == 1 ? PHONEBUTTONSTATE_UP : s == 2 ? 3 : PHONEBUTTONSTATE_UNKNOWN;
    btn.dwButtonState = state;
    DWORD mode = Programmable(id) && btn.FunctionNum >= 900 && btn.FunctionNum <= 909
                     ? PHONEBUTTONMODE_CALL
                     : com_convertGetBtnMode(id, h.ext);
    n->Add(PHONE_BUTTON, id, mode, state);
    return 0;
  });
}

extern "C" int rcv_Event_Lamp(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *ev) {
  const char *name = "rcv_Event_Lamp";
  return Handle(name, extk_flag, extk_idx, [&](Held &h, Notice *n) {
    if (!Items(name, ev, 3)) return -1;
    DWORD id = Byte(ev, 0);
    if (!IdOk(name, h.ph, id)) return -1;
    VTSP_BTNLAMPTBL &btn = h.ph->btnlamptblp[id];
    btn.dwButtonID = id;
    btn.dwLampMode = com_convertGetLampTAPI(Byte(ev, 1));
    btn.dwLampColor = com_convertGetLampColor(Byte(ev, 2));
    n->Add(PHONE_STATE, PHONESTATE_LAMP, id, 0);
    return 0;
  });
}

extern "C" int rcv_Event_Ring(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *ev) {
  const char *name = "rcv_Event_Ring";
  return Handle(name, extk_flag, extk_idx, [&](Held &h, Notice *n) {
    if (!Items(name, ev, 3)) return -1;
    bool first = Byte(ev, 2) == 1;
    DWORD mode = first ? Byte(ev, 0) : Byte(ev, 0) + 9u;
    DWORD volume = Level(name, Byte(ev, 1));
    DWORD *m = first ? &h.ph->ring_mode : &h.ph->ring2_mode;
    DWORD *v = first ? &h.ph->ring_volume : &h.ph->ring2_volume;
    bool modechanged = *m != mode, volchanged = *v != volume;
    *m = mode;
    *v = volume;
    if (modechanged) n->Add(PHONE_STATE, PHONESTATE_RINGMODE, mode, 0);
    if (volchanged) n->Add(PHONE_STATE, PHONESTATE_RINGVOLUME, volume * 0x1111, 0);
    return 0;
  });
}

extern "C" int rcv_Event_Display(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *ev) {
  const char *name = "rcv_Event_Display";
  return Handle(name, extk_flag, extk_idx, [&](Held &h, Notice *n) {
    DWORD len = ev->item[0].len;
    if (len == 0) return 0;
    if (len > VTSP_EVENTPART_ITEMDATA) len = VTSP_EVENTPART_ITEMDATA;
    char *disp = h.ph->display;
    memset(disp, ' ', VTSP_DISPLAY_CHARS);
    disp[VTSP_DISPLAY_CHARS] = '\0';
    const BYTE *d = ev->item[0].data;
    // Three rows of the width the item's length gives; a character or two
    // beyond the rows is left off, and any other width leaves the display
    // blank.
    const DWORD width = (len - 1) / 3;
    if (width == 24) {
      for (int r = 0; r < 3; r++) memcpy(disp + r * VTSP_DISPLAY_ROW, d + 1 + r * 24, 24);
    } else if (width == 28) {
      memcpy(disp, d + 1, VTSP_DISPLAY_CHARS);
    } else {
      rcv_ErrLog(VTSP_ERR_RCV_PORT, len, "rcv_Event_Display LCD桁数不明");
    }
    if (d[0] == 1) h.ph->bShiftJIS = 0;
    else if (d[0] == 2) h.ph->bShiftJIS = 1;
    h.ph->display_mode = h.ph->bShiftJIS;
    n->Add(PHONE_STATE, PHONESTATE_DISPLAY, 0, 0);
    return 0;
  });
}

extern "C" int rcv_Event_Volume(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *ev) {
  const char *name = "rcv_Event_Volume";
  return Handle(name, extk_flag, extk_idx, [&](Held &h, Notice *n) {
    if (!Items(name, ev, 2)) return -1;
    BYTE bits = Byte(ev, 0);
    if (!Devices(name, bits)) return -1;
    DWORD level = Level(name, Byte(ev, 1));
    DWORD states = 0;
    if (bits & 1) {
      h.ph->dwHandsetVolume = level;
      states |= PHONESTATE_HANDSETVOLUME;
    }
    if (bits & 2) {
      h.ph->dwSpeakerVolume = level;
      states |= PHONESTATE_SPEAKERVOLUME;
    }
    if (bits & 4) {
      h.ph->dwHeadsetVolume = level;
      states |= PHONESTATE_HEADSETVOLUME;
    }
    n->Add(PHONE_STATE, states, level, 0);
    return 0;
  });
}

extern "C" int rcv_Event_HookSwitch(DWORD extk_flag, DWORD extk_idx, DWORD, VTSP_EVENTPART *ev) {
  const char *name = "rcv_Event_HookSwitch";
  return Handle(name, extk_flag, extk_idx, [&](Held &h, Notice *n) {
    if (!Items(name, ev, 2)) return -1;
    BYTE bits = Byte(ev, 0);
    if (!Devices(name, bits)) return -1;
    DWORD mode = Byte(ev, 1) & 0x2F;
    DWORD states = 0;
    if (bits & 1) {
      h.ph->dwHandsetHookSwitchMode = mode;
      states |= PHONESTATE_HANDSETHOOKSWITCH;
    }
    if (bits & 2) {
      h.ph->dwSpeakerHookSwitchMode = mode;
      states |= PHONESTATE_SPEAKERHOOKSWITCH;
    }
    if (bits & 4) {
      h.ph->dwHeadsetHookSwitchMode = mode;
      states |= PHONESTATE_HEADSETHOOKSWITCH;
    }
    n->Add(PHONE_STATE, states, mode, 0);
    return 0;
  });
}

extern "C" int rcv_Event_ButtonInfo(DWORD extk_flag, DWORD extk_idx, DWORD key_no, VTSP_EVENTPART *ev) {
  const char *name = "rcv_Event_ButtonInfo";
  return Handle(name, extk_flag, extk_idx, [&](Held &h, Notice *n) {
    if (ev->item[0].len < 2) {
      rcv_SetErr(VTSP_ERR_RCV_PORT, ev->item[0].len, "%s NG End  function number missing", name);
      return -1;
    }
    if (!IdOk(name, h.ph, key_no)) return -1;
    VTSP_BTNLAMPTBL &btn = h.ph->btnlamptblp[key_no];
    const BYTE *f = ev->item[0].data;
    btn.FunctionNum = (WORD)(f[0] | (f[1] << 8));
    memset(btn.fn_rsv, 0, sizeof(btn.fn_rsv));
    DWORD tl = ev->item[1].len;
    if (tl > VTSP_ADDTEXT_MAX) tl = VTSP_ADDTEXT_MAX;
    memset(btn.AddText, 0, sizeof(btn.AddText));
    memcpy(btn.AddText, ev->item[1].data, tl);
    memset(btn.ButtonText, 0, sizeof(btn.ButtonText));
    n->Add(PHONE_STATE, PHONESTATE_OTHER, key_no, 0);
    return 0;
  });
}
