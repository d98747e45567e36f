// The frame format of the PBX link: DLE STX, the 16-bit payload length (low
// byte first), the payload, DLE ETX; every 0x10 of the length and of the
// payload is doubled so that a lone DLE can only mean a frame boundary.
#include "comt_ctlblk.h"

#define DLE 0x10
#define STX 0x02
#define ETX 0x03

static int comt_PutDoubled(BYTE b, BYTE *frame, int pos, int frame_size)
{
  if (pos >= frame_size)
    return -1;
  frame[pos++] = b;
  if (b == DLE) {
    if (pos >= frame_size)
      return -1;
    frame[pos++] = DLE;
  }
  return pos;
}

// Frames a payload into frame[]; returns the frame's length, or -1 when it
// would not fit (never written past frame_size).
int comt_BuildFrame(const BYTE *payload, int len, BYTE *frame, int frame_size)
{
  if (len < 0 || len > 0xFFFF || frame_size < 4)
    return -1;
  int pos = 0;
  frame[pos++] = DLE;
  frame[pos++] = STX;
  pos = comt_PutDoubled((BYTE)(len & 0xFF), frame, pos, frame_size);
  if (pos >= 0)
    pos = comt_PutDoubled((BYTE)((len >> 8) & 0xFF), frame, pos, frame_size);
  for (int i = 0; i < len && pos >= 0; i++)
    pos = comt_PutDoubled(payload[i], frame, pos, frame_size);
  if (pos < 0 || pos + 2 > frame_size)
    return -1;
  frame[pos++] = DLE;
  frame[pos++] = ETX;
  return pos;
}

// Given the frame start at buf[start] (DLE STX), returns the index of the ETX
// that ends the frame: the first 0x03 preceded by an odd run of DLEs that
// lies behind the DLE STX. -1 when the frame is not complete within fill.
int comt_FindFrameEnd(const BYTE *buf, int start, int fill)
{
  int run = 0;
  for (int i = start + 2; i < fill; i++) {
    if (buf[i] == ETX && (run & 1))
      return i;
    run = buf[i] == DLE ? run + 1 : 0;
  }
  return -1;
}

// Turns each DLE DLE into one DLE; returns the undoubled length, or -1 when
// it would not fit into out_size bytes.
int comt_Undouble(const BYTE *in, int len, BYTE *out, int out_size)
{
  int n = 0;
  for (int i = 0; i < len; i++) {
    if (n >= out_size)
      return -1;
    out[n++] = in[i];
    if (in[i] == DLE && i + 1 < len && in[i + 1] == DLE)
      i++;
  }
  return n;
}
