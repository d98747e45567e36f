// The error-log catalogue: for each category its name and its item texts,
// once in Japanese (UTF-8 here) and once in English. Each item table starts
// with the category's highest item number as two decimal digits; an item
// without a text is NULL.
#include "error_catalogue.h"

// Constant text data for the error log, with no code that runs. Each row of G_tsp_errcat_def ties
// a category id to its two names and its two item tables, while G_tsp_errtexts_jp and
// G_tsp_errtexts_en hold the phrases that go around them. Slot 0 of an item table holds the count,
// so an item number is also its index: category 0x02, item 5 is s_jp_02[5], the bind failure. The
// rows refer to the tables by pointer, which loses the array size, so that count is the only bound
// a reader has and must equal the number of entries after it.
static const char *const s_jp_01[] = {
    "06",
    "シェアード系障害：メモリファイルマッピング",
    "シェアード系障害：アドレスマッピング",
    "シェアード系障害：オープンファイルマッピング",
    "シェアード系障害：アドレスマップ解放",
    "シェアード系障害：ハンドル削除",
    "シェアード系障害：既に存在している",
};
// The count is decimal although the category ids are hexadecimal: "16" stands for sixteen texts,
// and the last valid index is 16, the detected disconnect. Reading it as 0x16 would allow indexes
// up to 22, past the end of the array.
static const char *const s_jp_02[] = {
    "16",
    "メッセージ系障害：ソケットの使用開始宣言",
    "メッセージ系障害：ウィンドウズソケット作成",
    "メッセージ系障害：ホスト名取得",
    "メッセージ系障害：IPアドレス取得",
    "メッセージ系障害：バインド",
    "メッセージ系障害：ソケット送信",
    "メッセージ系障害：ソケット受信",
    "メッセージ系障害：ソケット削除",
    "メッセージ系障害：ソケットの使用終了",
    "メッセージ系障害：ソケットのオプション設定",
    "メッセージ系障害：リスン",
    "メッセージ系障害：アクセプト(接続要求受付)",
    "メッセージ系障害：コネクト(接続)",
    "メッセージ系障害：ソケットの遮断",
    "メッセージ系障害：ソケット受信 キープアライブ",
    "メッセージ系障害：ソケット切断検出",
};
// The leading zero is padding, not an octal mark. A conversion that guesses the base from the
// prefix, such as strtol with base 0, stops at the 8 and yields 0, which would make the whole
// category look empty; base 10 gives the intended 8.
static const char *const s_jp_03[] = {
    "08",
    "セマフォ系障害：セマフォID取得",
    "セマフォ系障害：セマフォハンドル参照",
    "セマフォ系障害：セマフォLOCK設定",
    "セマフォ系障害：セマフォLOCK解除",
    "セマフォ系障害：セマフォID削除",
    "セマフォ系障害：シグナル受信",
    "セマフォ系障害：既に存在している",
    "セマフォ系障害：セマフォLOCKタイムアウト",
};
static const char *const s_jp_04[] = {
    "09",
    "イベント系障害：イベント取得",
    "イベント系障害：イベント参照",
    "イベント系障害：イベント削除",
    "イベント系障害：イベント受信",
    "イベント系障害：イベント受信タイムアウト",
    "イベント系障害：イベント送信",
    "イベント系障害：イベント既に存在している",
    "イベント系ステータス：アダプタ削除",
    "イベント系ステータス：アダプタ追加",
};
// Three logs share this category: items 1 to 5 concern the error log, 6 to 10 the trace and 11 to
// 12 the Windows event log. A new text belongs at the end even if it fits an earlier group,
// because an insertion after item 5 would turn trace open from 6 into 7 and change the meaning of
// codes already in use.
static const char *const s_jp_05[] = {
    "12",
    "ファイル系障害：ログ情報オープン",
    "ファイル系障害：ログ情報ライト",
    "ファイル系障害：ログ情報クローズ",
    "ファイル系障害：ログ情報状態取り出し",
    "ファイル系障害：ログファイルコピー",
    "ファイル系障害：トレースオープン",
    "ファイル系障害：トレースライト",
    "ファイル系障害：トレースクローズ",
    "ファイル系障害：トレースファイル状態取り出し",
    "ファイル系障害：トレースファイルサイズエラー",
    "ファイル系障害：イベントログ接続",
    "ファイル系障害：イベントログライト",
};
static const char *const s_jp_06[] = {
    "04",
    "スレッド起動系障害：生成",
    "スレッド起動系障害：起動タイムアウト",
    "スレッド起動系障害：起動環境",
    "スレッド起動系障害：索線キーエラー",
};
static const char *const s_jp_07[] = {
    "02",
    "テーブル検索系障害：該当キー未検出",
    "テーブル検索系障害：該当キー未検出",
};
static const char *const s_jp_08[] = {
    "02",
    "内部受信電文不正障害：機能コード",
    "内部受信電文不正障害：サブ機能コード",
};
static const char *const s_jp_09[] = {
    "04",
    "状態不正障害：起動処理中",
    "状態不正障害：サービス処理中",
    "状態不正障害：終了中",
    "状態不正障害：受信情報状態不正",
};
// Item 12 has no text, but its NULL must stay: without it the extension number error would move
// from 13 to 12 and the count of 15 would point one past the last entry. Whoever prints an item
// has to test for NULL as well as for the range. The version is part of items 1 and 11 here and in
// s_en_10, so a version change touches four strings.
static const char *const s_jp_10[] = {
    "15",
    "システムステータス：正常起動 Version 6.05.14",
    "システムステータス：正常終了",
    "システムステータス障害：異常終了",
    "システムステータス障害：スレッド異常終了",
    "システムステータス：PnPスレッド正常起動",
    "システムステータス：PnPスレッド正常終了",
    "システムステータス障害：PnPスレッド異常終了",
    "システムステータス：アダプタ削除受信",
    "システムステータス：アダプタ追加受信",
    "システムステータス：接続待ち",
    "システムステータス：TSP正常起動 Version 6.05.14",
    NULL,
    "システムステータス：内線番号認証エラー",
    "システムステータス：ホスト名不正/IPアドレス不正",
    "システムステータス：TSP再初期化",
};
// The single item only names the category and no cause. A second one needs the count raised to
// "02" here and a text at the same index in s_en_20.
static const char *const s_jp_20[] = {
    "01",
    "TAPI系障害：",
};
static const char *const s_jp_30[] = {
    "01",
    "TSPDLL内部制御障害：",
};
static const char *const s_jp_40[] = {
    "01",
    "TSPリクエストスレッド内部障害：",
};
static const char *const s_jp_50[] = {
    "01",
    "TSPイベント受信スレッド内部障害：検索失敗",
};
// Items 11 to 22 come in pairs for the six variable-length fields: for field k, item 9 + 2k
// reports a bad length and item 10 + 2k bad content. Field 3 thus gives 15 and 16. The pairs must
// stay adjacent and in field order for this to hold.
static const char *const s_jp_60[] = {
    "24",
    "PBX受信データ障害：STXコード不正",
    "PBX受信データ障害：ETXコード不正",
    "PBX受信データ障害：制御コード不正",
    "PBX受信データ障害：種別不正",
    "PBX受信データ障害：ポート番号不正",
    "PBX受信データ障害：キー番号不正",
    "PBX受信データ障害：仮想内線番号不正",
    "PBX受信データ障害：リクエストID不正",
    "PBX受信データ障害：結果コード不正",
    "PBX受信データ障害：エラーコード不正",
    "PBX受信データ障害：可変長1情報桁数不正",
    "PBX受信データ障害：可変長1情報不正",
    "PBX受信データ障害：可変長2情報桁数不正",
    "PBX受信データ障害：可変長2情報不正",
    "PBX受信データ障害：可変長3情報桁数不正",
    "PBX受信データ障害：可変長3情報不正",
    "PBX受信データ障害：可変長4情報桁数不正",
    "PBX受信データ障害：可変長4情報不正",
    "PBX受信データ障害：可変長5情報桁数不正",
    "PBX受信データ障害：可変長5情報不正",
    "PBX受信データ障害：可変長6情報桁数不正",
    "PBX受信データ障害：可変長6情報不正",
    "PBX受信データ障害：アダプタ削除",
    "PBX受信データ障害：アダプタ追加",
};
static const char *const s_jp_70[] = {
    "05",
    "レジストリ障害：キーオープン不正",
    "レジストリ障害：値取得不正",
    "レジストリ障害：値設定不正",
    "レジストリ障害：型不正",
    "レジストリ障害：キークローズ不正",
};
static const char *const s_jp_80[] = {
    "07",
    "KVR内線番号認証障害：内部エラー",
    "KVR内線番号認証障害：フォーマットエラー",
    "KVR内線番号認証障害：実在しない内線番号が指定された",
    "KVR内線番号認証障害：既にその内線番号を使用しているクライアントがいる",
    NULL,
    "KVR内線番号認証障害：制御対象外の端末が指定された",
    "KVR内線番号認証障害：PLQ/PLWアダプタが接続されている",
};

// The English tables repeat the Japanese ones index by index, with the same count and the same
// NULL slots, since one item number serves both languages. Adding, removing or moving a text in
// one set alone would make the same code say different things depending on the language.
static const char *const s_en_01[] = {
    "06",
    "Error / Shared Memory / Memory File Mapping",
    "Error / Shared Memory / Address Mapping",
    "Error / Shared Memory / Open File Mapping",
    "Error / Shared Memory / Release Address Map",
    "Error / Shared Memory / Close Handle",
    "Error / Shared Memory / Already Exists",
};
static const char *const s_en_02[] = {
    "16",
    "Error / Windows Socket / Startup",
    "Error / Windows Socket / ( Make ) Socket",
    "Error / Windows Socket / GetSockName",
    "Error / Windows Socket / GetIpAddress",
    "Error / Windows Socket / Bind",
    "Error / Windows Socket / Send",
    "Error / Windows Socket / Receive",
    "Error / Windows Socket / Close",
    "Error / Windows Socket / Cleanup",
    "Error / Windows Socket / SetSockOpt",
    "Error / Windows Socket / Listen",
    "Error / Windows Socket / Accept",
    "Error / Windows Socket / Connect",
    "Error / Windows Socket / Shutdown",
    "Error / Windows Socket / Receive KeepArive",
    "Error / Windows Socket / DisConnect",
};
static const char *const s_en_03[] = {
    "08",
    "Error / Semaphore / Create",
    "Error / Semaphore / Open",
    "Error / Semaphore / Lock",
    "Error / Semaphore / Release",
    "Error / Semaphore / Close",
    "Error / Semaphore / Receive",
    "Error / Semaphore / AlreadyExist",
    "Error / Semaphore / TimeOut",
};
// Items 8 and 9 report a status, not a fault, hence the different prefix. Adapter removal and
// addition also appear as items 8 and 9 of category 0x10 and 23 and 24 of 0x60, so the item text
// has to be read together with its category.
static const char *const s_en_04[] = {
    "09",
    "Error / Event / Create",
    "Error / Event / Open",
    "Error / Event / Close",
    "Error / Event / Receive",
    "Error / Event / TimeOut",
    "Error / Event / Set",
    "Error / Event / AlreadyExist",
    "EventStatus / AdapterDelete",
    "EventStatus / AdapterAdd",
};
static const char *const s_en_05[] = {
    "12",
    "Error / File / ErrorLogOpen",
    "Error / File / ErrorLogWrite",
    "Error / File / ErrorLogClose",
    "Error / File / ErrorLogStatus",
    "Error / File / ErrorLogCopy",
    "Error / File / TraceLogOpen",
    "Error / File / TraceLogWrite",
    "Error / File / TraceLogClose",
    "Error / File / TraceLogStatus",
    "Error / File / TraceLogSize",
    "Error / File / RegisterEventSource",
    "Error / File / ReportEvent",
};
static const char *const s_en_06[] = {
    "04",
    "Error / Thread / Create",
    "Error / Thread / TimeOut",
    "Error / Thread / Environment",
    "Error / Thread / TrunkGroup",
};
static const char *const s_en_07[] = {
    "02",
    "Error / TableReference / UnMatch",
    "Error / TableReference / UnDetect",
};
static const char *const s_en_08[] = {
    "02",
    "Error / Telegram / FunctionCode",
    "Error / Telegram / SubCode",
};
static const char *const s_en_09[] = {
    "04",
    "Error / Status / Initiation",
    "Error / Status / Service",
    "Error / Status / Ending",
    "Error / Status / Information",
};
// The category mixes normal events with faults: only items 3, 4 and 7 carry the "Error" prefix, so
// the category alone does not tell whether something failed.
static const char *const s_en_10[] = {
    "15",
    "SystemStatus / NormalInitiation Version 6.05.14",
    "SystemStatus / NormalEnding",
    "Error / SystemStatus / AbnormalEnding",
    "Error / SystemStatus / Thread AbnormalEnding",
    "SystemStatus / PnPThread NormalInitiation",
    "SystemStatus / PnPThread NormalEnding",
    "Error / PnPThread AbnormalEnding",
    "SystemStatus / AdapterDelete",
    "SystemStatus / AdapterAdd",
    "SystemStatus / RestartWait",
    "SystemStatus / NormalInitiation Version 6.05.14",
    NULL,
    "SystemStatus / Extension number attestation error",
    "SystemStatus / host err or IPaddr err",
    "SystemStatus / TSP Re-Initialization",
};
static const char *const s_en_20[] = {
    "01",
    "Error / TAPI",
};
static const char *const s_en_30[] = {
    "01",
    "Error / TSPDLL Inside Control",
};
static const char *const s_en_40[] = {
    "01",
    "Error / TSP RequestThread",
};
static const char *const s_en_50[] = {
    "01",
    "Error / TSP EventReceiveThread",
};
static const char *const s_en_60[] = {
    "24",
    "Error / PbxReceiveData / STXCode",
    "Error / PbxReceiveData / ETXCode",
    "Error / PbxReceiveData / ControlCode",
    "Error / PbxReceiveData / Classification",
    "Error / PbxReceiveData / PortNumber",
    "Error / PbxReceiveData / KeyNumber",
    "Error / PbxReceiveData / VirtualExtentionNumber",
    "Error / PbxReceiveData / RequestId",
    "Error / PbxReceiveData / ResultCode",
    "Error / PbxReceiveData / ErrorCode",
    "Error / PbxReceiveData / VariableLengthData_1 Place",
    "Error / PbxReceiveData / VariableLengthData_1",
    "Error / PbxReceiveData / VariableLengthData_2 Place",
    "Error / PbxReceiveData / VariableLengthData_2",
    "Error / PbxReceiveData / VariableLengthData_3 Place",
    "Error / PbxReceiveData / VariableLengthData_3",
    "Error / PbxReceiveData / VariableLengthData_4 Place",
    "Error / PbxReceiveData / VariableLengthData_4",
    "Error / PbxReceiveData / VariableLengthData_5 Place",
    "Error / PbxReceiveData / VariableLengthData_5",
    "Error / PbxReceiveData / VariableLengthData_6 Place",
    "Error / PbxReceiveData / VariableLengthData_6",
    "Error / PbxReceiveData / AdapterDelete",
    "Error / PbxReceiveData / AdapterAdd",
};
static const char *const s_en_70[] = {
    "05",
    "Error / Registry / Open",
    "Error / Registry / QueryValue",
    "Error / Registry / SetValue",
    "Error / Registry / Type",
    "Error / Registry / Close",
};
// Slot 5 is NULL as in s_jp_80; it keeps the unsupported terminal type at 6 and the connected
// adapter at 7.
static const char *const s_en_80[] = {
    "07",
    "Error / KVR Certification / Inside",
    "Error / KVR Certification / Format",
    "Error / KVR Certification / This extension number doesn't exist",
    "Error / KVR Certification / This extension number has already been used",
    NULL,
    "Error / KVR Certification / This terminal type is not supported",
    "Error / KVR Certification / PLQ/PLW is connected",
};

// A row must be found by its id, not by position: the ids run from 0x01 to 0x09 and then go on in
// steps of 0x10, so 0x10 sits at index 9 and 0x20 at index 10. The digits in the table names are
// those hexadecimal ids. The names are no key either, as 0x10 and 0x80 share theirs. A new row
// needs a larger VTSP_ERRCAT_COUNT, or the initializer does not compile; a count larger than the
// rows leaves zeroed entries with null tables.
const VTSP_ERRCATDEF G_tsp_errcat_def[VTSP_ERRCAT_COUNT] = {
    {0x01, "シェアード系障害", "Error / Shared Memory", s_jp_01, s_en_01},
    {0x02, "ソケット系障害", "Error / Socket", s_jp_02, s_en_02},
    {0x03, "セマフォ系障害", "Error / Semaphore", s_jp_03, s_en_03},
    {0x04, "イベント系障害", "Error / Event", s_jp_04, s_en_04},
    {0x05, "ファイル系障害", "Error / File", s_jp_05, s_en_05},
    {0x06, "スレッド起動系障害", "Error / Thread", s_jp_06, s_en_06},
    {0x07, "テーブル検索系障害", "Error / TableReference", s_jp_07, s_en_07},
    {0x08, "PIB受信電文不正障害", "Error / PibReceiveTelegram", s_jp_08, s_en_08},
    {0x09, "状態不正障害", "Error / Status", s_jp_09, s_en_09},
    {0x10, "システムステータス障害", "Error / SystemStatus", s_jp_10, s_en_10},
    {0x20, "TAPI系障害", "Error / Tapi", s_jp_20, s_en_20},
    {0x30, "TSPDLL内部制御障害", "Error / TLV_TSP.TSP Inside Control", s_jp_30, s_en_30},
    {0x40, "SPリクエストスレッド内部障害", "Error / TLV_TSP.TSP RequestThread", s_jp_40, s_en_40},
    {0x50, "TSPイベント受信スレッド内部障害", "Error / TLV_TSP.TSP EventReceiveThread", s_jp_50, s_en_50},
    {0x60, "PBX受信データ障害", "Error / PbxReceiveData", s_jp_60, s_en_60},
    {0x70, "レジストリ障害", "Error / Registry", s_jp_70, s_en_70},
    {0x80, "システムステータス障害", "Error / SystemStatus", s_jp_80, s_en_80},
};

// These are fragments, some with a bracket left open, so the caller has to add the value and the
// closing bracket. The one for an unknown category ends in "0x" and needs hexadecimal digits after
// it: 11 for an id of 0x11, which has no row above.
const VTSP_ERRTEXTS G_tsp_errtexts_jp = {
    "エラーコード=",
    "情報コード=",
    "警告コード=",
    "詳細コード=",
    "付加情報：",
    "：指定メッセージ番号エラー(指定番号=",
    "  許容最大番号=",
    "該当するエラー項目がありません(項目番号=0x",
    "＋ログセマフォ_ロック異常",
    "＋ログセマフォ_タイムアウト",
    "＋ログセマフォ_エラー",
};

// The initializers are positional, so the order must match that of G_tsp_errtexts_jp; two swapped
// strings would still compile and put the wrong label before a value.
const VTSP_ERRTEXTS G_tsp_errtexts_en = {
    "ErrorCode = ",
    "InformationCode = ",
    "WarningCode = ",
    "DetailCode = ",
    "AdditionalInformation = ",
    "  MessageNumberError( Number = ",
    "  MaximamNumber = ",
    "Error / ErrorCodeNonExist( Code = 0x",
    " + LogSemaphoreLockError",
    " + LogSemaphoreLockTimeOut",
    " + LogSemaphoreError",
};
