// The configuration data block as the UI library reads it: the UI sizes the
// block from the counts the provider gave, and then reads whatever the
// provider wrote into it (the dialog-data target covers the provider's side
// of the exchange). Every reader of the dialogs runs over a block of exactly
// the size the UI made, with any content: the device count, each record's
// cells, the line kind and built line name, the switch name, the version and
// status texts, the first record as the line and first-party dialogs read
// it, and the network comparison with the block as first opened.
//
// Input: bytes 0-15 the four counts (lines, extensions, trunks, virtual
// extensions), byte 16 the object type (provider or line), the rest the
// block's content from its start (the remainder zero).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 17) return 0;
  UI_DLGCOUNTS counts;
  memcpy(&counts, data, sizeof(counts));
  // Large counts only make the block larger: a few records read the same
  // code as many.
  counts.dwLines %= 64;
  counts.dwExt %= 64;
  DWORD objtype = data[16] & 1 ? VTSP_DLGOBJ_LINE : VTSP_DLGOBJ_PROVIDER;
  DWORD blksize = ui_DlgDataSize(&counts, objtype);
  if (blksize < sizeof(VTSP_DLGDATA)) return 0;
  BYTE *raw = (BYTE *)calloc(1, blksize);
  size_t n = size - 17 < blksize ? size - 17 : blksize;
  memcpy(raw, data + 17, n);
  VTSP_DLGDATA *blk = (VTSP_DLGDATA *)raw;
  ui_DlgRestoreAddresses(blk);
  DWORD devices = ui_DlgDeviceCount(blk, blksize);
  std::string sink;
  for (DWORD i = 0; i < devices; i++) {
    const VTSP_DLGDEVICE *dev = blk->LineInfo + i;
    for (int c = 0; c < UI_COLUMNS; c++) sink += ui_DeviceCell(blk, dev, i, c);
    sink += std::to_string(ui_LineKind(blk, dev));
    sink += ui_BuiltLineName(blk, dev);
  }
  sink += ui_SwitchName(blk);
  sink += ui_VersionText(blk);
  sink += ui_StatusText(blk, devices > 0 ? blk->LineInfo : nullptr);
  // The line and first-party dialogs read the first record whatever the
  // count says.
  VTSP_DLGDEVICE *rec0 = blk->LineInfo;
  sink += ui_BuiltLineName(blk, rec0);
  sink += std::to_string(ui_ExtensionCheck(rec0, "201"));
  // The block as it was when the dialog opened, against the block now.
  VTSP_DLGDATA opened;
  memcpy(&opened, blk, sizeof(opened));
  ui_NetworkChanged(&opened, blk);
  free(raw);
  return sink.size() == (size_t)-1;
}
