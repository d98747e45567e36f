// The line and DSS key programming of the extensions' key telephones, read
// into their button-lamp tables, and the key-function name table that gives
// each button its text.
#include <cstdio>
#include <cstring>

#include "vtsp_bastbl.h"
#include "vtsp_reqtbl_query.h"

// Reads the programmed keys of each mounted extension from the PBX and writes function number,
// extra data and display text into that extension's button table. Control runs from
// req_dtspSetLineDSSKey over the extensions to one query per port, whose answer comes in one or
// more blocks. Each block is checked and unpacked as it arrives, and the button text is taken from
// the name table below. The mount flags in G_tsp_exttblp must be set before this runs, because
// ports without the flag are not asked.
const VTSP_KEYFUNC G_tsp_keyfunctbl[VTSP_KEYFUNC_ROWS] = {
    {0, 0x80000000, "NOTDEFINE"},
    {1, 0x80000001, "DSS/ONETOUCH"},
    {2, 0x80000002, "MICKEY"},
    {3, 0x80000003, "DNDKEY"},
    {4, 0x80000004, "BGM"},
    {5, 0x80000005, "HEADSET"},
    {6, 0x80000006, "TRANSKEY"},
    {7, 0x80000007, "CONFERENCE"},
    {8, 0x80000008, "CALLHISTORY"},
    {9, 0x80000009, "NIGHTSERVICE"},
    {10, 0x8000000A, "CALLFORWARD"},
    {11, 0x8000000B, "TRANSFER-BUSY"},
    {12, 0x8000000C, "TRANSFER-NOANS"},
    {13, 0x8000000D, "TRANSFER-BUSY/NOANS"},
    {14, 0x8000000E, "CALLFWD-DUALRING"},
    {15, 0x8000000F, "FOLLOWME"},
    {16, 0x80000010, "CALLFORWARDTOSTA"},
    {17, 0x80000011, "CALLFORWARDTODEV"},
    {18, 0x80000012, "TEXTMESSAGE"},
    {19, 0x80000013, "PAGEGROUP"},
    {20, 0x80000014, "PAGEEXTALL"},
    {21, 0x80000015, "PAGEGROUPICM"},
    {22, 0x80000016, "PAGEINTALL"},
    {23, 0x80000017, "MEETMEPAGE"},
    {24, 0x80000018, "CALLPICKUP"},
    {25, 0x80000019, "OTHERGROUPPICKUP"},
    {26, 0x8000001A, "GROUPPICKUP"},
    {27, 0x8000001B, "COM/EXCABBDIAL"},
    {28, 0x8000001C, "ABBGROUPDIAL"},
    {29, 0x8000001D, "REPEATDIAL"},
    {30, 0x8000001E, "SAVEDNUMBERREDIAL"},
    {31, 0x8000001F, "MEMODIAL"},
    {32, 0x80000020, "MEETMECONF"},
    {33, 0x80000021, "OVERRIDE"},
    {34, 0x80000022, "BREAKIN"},
    {35, 0x80000023, "CAMPON"},
    {36, 0x80000024, "STEPCALL"},
    {37, 0x80000025, "DND/FWDOVERRIDE"},
    {38, 0x80000026, "MESSAGEWAITING"},
    {39, 0x80000027, "ROOMMONITOR"},
    {40, 0x80000028, "TRANSMITCUTOFF"},
    {41, 0x80000029, "BUZZER"},
    {42, 0x8000002A, "BOSSCALLFORWARD"},
    {43, 0x8000002B, "SERIESCALL"},
    {44, 0x8000002C, "HOLD"},
    {45, 0x8000002D, "EXCLUSIVEHOLD"},
    {46, 0x8000002E, "INTGROUPWITHDRAW"},
    {47, 0x8000002F, "REV.VOICEOVER"},
    {48, 0x80000030, "VOICEOVER"},
    {49, 0x80000031, "REDIRECT"},
    {50, 0x80000032, "ACCOUNTCODE"},
    {51, 0x80000033, "GPRELAY"},
    {52, 0x80000034, "VRSMESSAGEIRG"},
    {53, 0x80000035, "WAITMESSAGE"},
    {54, 0x80000036, "EXTFWDBYDPN"},
    {55, 0x80000037, "NAMECHANGE"},
    {56, 0x80000038, "PRESENCE:A"},
    {57, 0x80000039, "PRESENCE:B"},
    {58, 0x8000003A, "FWDIMMESTG"},
    {59, 0x8000003B, "FWDRNASTG"},
    {60, 0x8000003C, "FWDDNDSTG"},
    {61, 0x8000003D, "IDENTRY"},
    {62, 0x8000003E, ""},
    {63, 0x8000003F, "SENDNO.NONNOTICE"},
    {64, 0x80000040, "KEYPADFACILITY"},
    {65, 0x80000041, "INSFWDCALLING"},
    {66, 0x80000042, "CTITELECOM"},
    {67, 0x80000043, "MAILBOX"},
    {68, 0x80000044, "VOICEMAILSERVICE"},
    {69, 0x80000045, "CALLRECORD"},
    {70, 0x80000046, "ANSWERINGMACHINE"},
    {71, 0x80000047, "ANSWERINGMESSAGE"},
    {72, 0x80000048, "KEYPADFACILITY"},
    {73, 0x80000049, "KEYPADHOLD"},
    {74, 0x8000004A, "KEYPADRETRIEVE"},
    {75, 0x8000004B, "KEYPADCONFERENCE"},
    {76, 0x8000004C, "APPLICATIONKEY"},
    {77, 0x8000004D, "VOICEMAILMSG"},
    {78, 0x8000004E, "CONVERSATIONRECORD"},
    {79, 0x8000004F, "AUTOATTPCVM"},
    {80, 0x80000050, "TANDEMRINGING"},
    {81, 0x80000051, "FORWARDLINE"},
    {82, 0x80000052, "FONVELIPCALLLOG"},
    {83, 0x80000053, "LINERECORDFUNCTION"},
    {84, 0x80000054, "DROPKEY"},
    {85, 0x80000055, "DIRECTORYDIALING"},
    {86, 0x80000056, "CALLERINDNODISPREFUSE"},
    {87, 0x80000057, "CALLERIDDISPREFUSE"},
    {88, 0x80000058, "DDIMODECHANGE"},
    {89, 0x80000059, "DONOTCALL"},
    {90, 0x8000005A, "DONOTCALLDATA"},
    {91, 0x8000005B, "LIVEMONITORKEY"},
    {92, 0x8000005C, "WAKEUPCALLKEY"},
    {93, 0x8000005D, "ROOMSTATUSKEY"},
    {94, 0x8000005E, "CALLATTENDANT"},
    {95, 0x8000005F, "PAGESWITCHING"},
    {96, 0x80000060, "MCTACTIVATIONKEY"},
    {97, 0x80000061, "DOORPHONEKEY"},
    {98, 0x80000062, ""},
    {99, 0x80000063, ""},
    {900, 0x80000100, "ICM KEY"},
    {901, 0x80000101, "LINEPORT"},
    {902, 0x80000102, "LINEGROUPACCESS"},
    {903, 0x80000103, "ICM"},
    {904, 0x80000104, "PARKHOLD"},
    {905, 0x80000105, "LOOPKEY"},
    {906, 0x80000106, "LINEACCESSSYSTEM"},
    {907, 0x80000107, "STAPARKHOLD"},
    {908, 0x80000108, "CAPKEY"},
    {909, 0x80000109, ""},
    {910, 0x8000010A, "ACDLOGIN/OUT"},
    {911, 0x8000010B, ""},
    {912, 0x8000010C, "ACDEMERGENCYCALL"},
    {913, 0x8000010D, "ACDOFFDUTY"},
    {914, 0x8000010E, "ACDFORCEWORKEND"},
    {915, 0x8000010F, "ACDMONITOR"},
    {916, 0x80000110, "ACDWAITING"},
    {917, 0x80000111, "ACDWRAPUP"},
    {918, 0x80000112, "ACDOVERFLOW"},
    {919, 0x80000113, "ACDQUEUECHECK"},
    {920, 0x80000114, ""},
    {921, 0x80000115, ""},
    {922, 0x80000116, ""},
    {923, 0x80000117, ""},
    {924, 0x80000118, ""},
    {925, 0x80000119, ""},
    {926, 0x8000011A, ""},
    {927, 0x8000011B, ""},
    {928, 0x8000011C, "GUIDEPHONEKEY"},
    {929, 0x8000011D, "GUIDEPHONEMODE"},
    {930, 0x8000011E, "CALL1"},
    {931, 0x8000011F, "CALL2"},
    {932, 0x80000120, ""},
    {933, 0x80000121, ""},
    {934, 0x80000122, ""},
    {935, 0x80000123, ""},
    {936, 0x80000124, ""},
    {937, 0x80000125, ""},
    {938, 0x80000126, ""},
    {939, 0x80000127, ""},
    {940, 0x80000128, ""},
    {941, 0x80000129, ""},
    {942, 0x8000012A, ""},
    {943, 0x8000012B, ""},
    {944, 0x8000012C, ""},
    {945, 0x8000012D, ""},
    {946, 0x8000012E, ""},
    {947, 0x8000012F, ""},
    {948, 0x80000130, ""},
    {949, 0x80000131, ""},
    {950, 0x80000132, ""},
    {951, 0x80000133, ""},
    {952, 0x80000134, ""},
    {953, 0x80000135, ""},
    {954, 0x80000136, ""},
    {955, 0x80000137, ""},
    {956, 0x80000138, ""},
    {957, 0x80000139, ""},
    {958, 0x8000013A, ""},
    {959, 0x8000013B, ""},
    {960, 0x8000013C, ""},
    {961, 0x8000013D, ""},
    {962, 0x8000013E, ""},
    {963, 0x8000013F, ""},
    {964, 0x80000140, ""},
    {965, 0x80000141, ""},
    {966, 0x80000142, ""},
    {967, 0x80000143, ""},
    {968, 0x80000144, ""},
    {969, 0x80000145, ""},
    {970, 0x80000146, ""},
    {971, 0x80000147, ""},
    {972, 0x80000148, ""},
    {973, 0x80000149, ""},
    {974, 0x8000014A, ""},
    {975, 0x8000014B, ""},
    {976, 0x8000014C, ""},
    {977, 0x8000014D, ""},
    {978, 0x8000014E, ""},
    {979, 0x8000014F, ""},
    {980, 0x80000150, ""},
    {981, 0x80000151, ""},
    {982, 0x80000152, ""},
    {983, 0x80000153, ""},
    {984, 0x80000154, ""},
    {985, 0x80000155, ""},
    {986, 0x80000156, ""},
    {987, 0x80000157, ""},
    {988, 0x80000158, ""},
    {989, 0x80000159, ""},
    {990, 0x8000015A, ""},
    {991, 0x8000015B, ""},
    {992, 0x8000015C, ""},
    {993, 0x8000015D, ""},
    {994, 0x8000015E, ""},
    {995, 0x8000015F, ""},
    {996, 0x80000160, ""},
    {997, 0x80000161, ""},
    {998, 0x80000162, ""},
    {999, 0x80000163, ""},
    {1000, 0x80000200, ""},
    {1001, 0x80000201, "ALTKEY"},
    {1002, 0x80000202, "SELECTRANGEKEY"},
    {1003, 0x80000203, "SELECTFUNCTIONKEY"},
    {1004, 0x80000204, ""},
    {1005, 0x80000205, ""},
    {1006, 0x80000206, ""},
    {1007, 0x80000207, ""},
    {1008, 0x80000208, ""},
    {1009, 0x80000209, ""},
    {1010, 0x8000020A, ""},
    {1011, 0x8000020B, ""},
    {1012, 0x8000020C, ""},
    {1013, 0x8000020D, ""},
    {1014, 0x8000020E, ""},
    {1015, 0x8000020F, ""},
    {1016, 0x80000210, ""},
    {1017, 0x80000211, ""},
    {1018, 0x80000212, ""},
    {1019, 0x80000213, ""},
    {1020, 0x80000214, ""},
    {1021, 0x80000215, ""},
    {1022, 0x80000216, ""},
    {1023, 0x80000217, ""},
    {1024, 0x80000218, ""},
    {1025, 0x80000219, ""},
    {1026, 0x8000021A, ""},
    {1027, 0x8000021B, ""},
    {1028, 0x8000021C, ""},
    {1029, 0x8000021D, ""},
    {1030, 0x8000021E, ""},
    {1031, 0x8000021F, ""},
    {1032, 0x80000220, ""},
    {1033, 0x80000221, ""},
    {1034, 0x80000222, ""},
    {1035, 0x80000223, ""},
    {1036, 0x80000224, ""},
    {1037, 0x80000225, ""},
    {1038, 0x80000226, ""},
    {1039, 0x80000227, ""},
    {1040, 0x80000228, ""},
    {1041, 0x80000229, ""},
    {1042, 0x8000022A, ""},
    {1043, 0x8000022B, ""},
    {1044, 0x8000022C, ""},
    {1045, 0x8000022D, ""},
    {1046, 0x8000022E, ""},
    {1047, 0x8000022F, ""},
    {1048, 0x80000230, ""},
    {1049, 0x80000231, ""},
    {1050, 0x80000232, ""},
    {1051, 0x80000233, ""},
    {1052, 0x80000234, ""},
    {1053, 0x80000235, ""},
    {1054, 0x80000236, ""},
    {1055, 0x80000237, ""},
    {1056, 0x80000238, ""},
    {1057, 0x80000239, ""},
    {1058, 0x8000023A, ""},
    {1059, 0x8000023B, ""},
    {1060, 0x8000023C, ""},
    {1061, 0x8000023D, ""},
    {1062, 0x8000023E, ""},
    {1063, 0x8000023F, ""},
    {1064, 0x80000240, ""},
    {1065, 0x80000241, ""},
    {1066, 0x80000242, ""},
    {1067, 0x80000243, ""},
    {1068, 0x80000244, ""},
    {1069, 0x80000245, ""},
    {1070, 0x80000246, ""},
    {1071, 0x80000247, ""},
    {1072, 0x80000248, ""},
    {1073, 0x80000249, ""},
    {1074, 0x8000024A, ""},
    {1075, 0x8000024B, ""},
    {1076, 0x8000024C, ""},
    {1077, 0x8000024D, ""},
    {1078, 0x8000024E, ""},
    {1079, 0x8000024F, ""},
    {1080, 0x80000250, ""},
    {1081, 0x80000251, ""},
    {1082, 0x80000252, ""},
    {1083, 0x80000253, ""},
    {1084, 0x80000254, ""},
    {1085, 0x80000255, ""},
    {1086, 0x80000256, ""},
    {1087, 0x80000257, ""},
    {1088, 0x80000258, ""},
    {1089, 0x80000259, ""},
    {1090, 0x8000025A, ""},
    {1091, 0x8000025B, ""},
    {1092, 0x8000025C, ""},
    {1093, 0x8000025D, ""},
    {1094, 0x8000025E, ""},
    {1095, 0x8000025F, ""},
    {1096, 0x80000260, ""},
    {1097, 0x80000261, ""},
    {1098, 0x80000262, ""},
    {1099, 0x80000263, ""},
};

// Finds the name row by arithmetic instead of a search, so the table must stay dense and in order:
// functions 0 to 99 sit in rows 0 to 99, and 900 to 1099 in rows 100 to 299. A row inserted,
// removed or moved would silently give wrong names to the functions after it. A number outside
// both ranges gives null, which the caller must test before it reads the name.
const VTSP_KEYFUNC *req_KeyFuncRow(DWORD func) {
  if (func < 100) return &G_tsp_keyfunctbl[func];
  // Numbers 100 to 899 have no rows, which is where the 800 comes from: function 900 lands on row
  // 100, 1001 on row 201 and 1099 on the last row, 299. Without the lower bound, 850 would wrongly
  // pick row 50.
  if (func >= 900 && func < 1100) return &G_tsp_keyfunctbl[func - 800];
  return nullptr;
}

// Unpacks one answer block into the buttons of the extension at the zero-based extindex. The
// records start at byte 14 and vary in length: one byte button index, two bytes function number,
// one byte data length, then the data. The result is 0 for a well-formed block even if some of its
// records were skipped. Records are stored as they are read, so a block that proves too short
// further on has already changed the buttons named before that point.
int req_dtspSetLineDSSKeyBlock(DWORD extindex, const BYTE *m, DWORD len) {
  static const char *routine = "req_dtspGetLineDSSKey_Pbx";
  // Fourteen header bytes and the closing byte make 15, the length of a block without records. The
  // test also serves the caller, which reads bytes 11 and 12 once this function has accepted the
  // block.
  if (len < 15) return req_tblBadAnswer(routine, len, "short key block");
  DWORD records = m[13];
  // The records must end before the closing 0x03.
  const DWORD end = len - 1;
  VTSP_BTNLAMPTBL *buttons = nullptr;
  // A missing table or an index past the port count is no error here. The pointer stays null and
  // the loop still walks the records, so a malformed block is reported for such an extension too.
  if (G_tsp_phntblp != nullptr && G_tsp_bastblp != nullptr && extindex < G_tsp_bastblp->ext_portnum)
    buttons = G_tsp_phntblp[extindex].btnlamptblp;
  DWORD at = 14;
  for (DWORD r = 0; r < records; r++) {
    // The four fixed bytes must fit before the length byte among them is read; the second test can
    // then bound the data. With len 24, end is 23: a record at 14 with 5 data bytes ends at 14 + 4
    // + 5 = 23 and fits, while 6 data bytes would reach into the closing byte and the block is
    // refused.
    if (at + 4 > end) return req_tblBadAnswer(routine, r, "key block shorter than its records");
    DWORD key = m[at];
    // The low byte comes first: the bytes 0x85 0x03 give 0x0385, which is function 901.
    DWORD func = com_GetLE16(m + at + 1);
    DWORD dlen = m[at + 3];
    if (at + 4 + dlen > end) return req_tblBadAnswer(routine, r, "key block shorter than its records");
    const BYTE *data = m + at + 4;
    // The position moves on before the record is judged. Otherwise the continue below would leave
    // it in place, and the next round would read the same record again.
    at += 4 + dlen;
    // Records the table cannot hold are skipped: a button beyond the table,
    // data longer than the field, a function without a name row, or an
    // extension without a button table (out of service).
    const VTSP_KEYFUNC *row = req_KeyFuncRow(func);
    // The button number is used as an index as it stands, without subtracting 1. A skipped record
    // leaves its button untouched, so whatever an earlier read stored there remains.
    if (buttons == nullptr || key >= VTSP_BTNLAMP_NUM || dlen > 32 || row == nullptr) continue;
    VTSP_BTNLAMPTBL &b = buttons[key];
    b.FunctionNum = (WORD)func;
    // memcpy writes just dlen bytes, so the whole field is cleared first. If the button held 7
    // characters and the new data has 3, the last 4 old ones would otherwise stay behind it.
    memset(b.AddText, 0, sizeof(b.AddText));
    memcpy(b.AddText, data, dlen);
    // A name longer than the field is cut, and the text is still terminated.
    snprintf(b.ButtonText, sizeof(b.ButtonText), "%s", row->name);
  }
  return 0;
}

// Asks for the keys of one port and stores the blocks up to the last one. The port text selects
// the extension at the PBX and extindex selects the row that is filled, so both must mean the same
// extension; the caller derives one from the other. A failed send, timer call, receive or block
// check gives -1, and blocks stored before the failure stay in the table.
int req_dtspGetLineDSSKey_Pbx(const char *port, DWORD extindex) {
  static const char *routine = "req_dtspGetLineDSSKey_Pbx";
  if (req_tblSend('U', '0', port, routine) != 0) return -1;
  BYTE m[VTSP_RCVMSG_MAX];
  // At most 256 blocks: the block numbers are single bytes.
  for (int block = 0; block < 256; block++) {
    // Each block wait runs under the answer timer, so a missing later block
    // ends the step instead of holding the build.
    if (req_tblTimerStart(routine) != 0) return -1;
    DWORD len = 0;
    // Other messages are passed over without restarting the timer, so unrelated traffic does not
    // lengthen the wait for a block.
    for (;;) {
      int r = req_tblRecv(m, &len, VTSP_TBL_DROP, routine);
      if (r < 0) {
        return -1;
      }
      if (r > 0) return -1;
      // The port must match as well as the answer type: a late block for another extension looks
      // the same otherwise and would be written to this extension's buttons.
      if (req_tblIsAnswer(m, len, 'u', '0') && req_tblPortIs(m, len, port)) break;
    }
    // The timer covers the wait alone. It is stopped before the block is unpacked, and the next
    // round starts it anew.
    if (req_tblTimerStop(routine) != 0) return -1;
    if (req_dtspSetLineDSSKeyBlock(extindex, m, len) != 0) return -1;
    // Equal values in bytes 11 and 12 mark the last block, so an answer that fits in one block
    // ends in the first round. This test has to follow the unpacking, whose length check ensures
    // that both bytes were received.
    if (m[12] == m[11]) return 0;
  }
  // Reached when 256 blocks have come and none was marked as the last. The value reported is the
  // extension number as in the port text: row 0 gives 1, for E001.
  return req_tblBadAnswer(routine, extindex + 1, "key answer without a last block");
}

// Queries the extensions one after another in row order. Absent tables mean there is nothing to
// fill and count as success, whereas the first failed query ends the run and leaves the remaining
// extensions unread.
int req_dtspSetLineDSSKey_Extension() {
  const VTSP_BASTBL *b = G_tsp_bastblp;
  if (b == nullptr || G_tsp_exttblp == nullptr) return 0;
  for (DWORD i = 0; i < b->ext_portnum; i++) {
    if (G_tsp_exttblp[i].mount_flag != 1) continue;
    char port[16];
    // Rows count from 0 and ports from 1, so row 0 is asked as E001 and row 11 as E012.
    snprintf(port, sizeof(port), "E%03u", (unsigned)(i + 1));
    if (req_dtspGetLineDSSKey_Pbx(port, i) != 0) return -1;
  }
  return 0;
}

int req_dtspSetLineDSSKey() { return req_dtspSetLineDSSKey_Extension(); }
