// The entry points of a TAPI service provider (TSPI_*) and of its UI library
// (TUISPI_*). They have C linkage and default visibility so that the TAPI
// host finds them by name in the shared object (GetProcAddress). For each
// entry point a pointer type of the same name in capitals (TSPI_LINEOPEN ...)
// lets the host bind it with exactly this signature.
#pragma once

#include "line_structs.h"
#include "phone_structs.h"
#include "tspi_types.h"

#pragma GCC visibility push(default)
extern "C" {

// Provider
LONG TSPIAPI TSPI_providerConfig(HWND hwndOwner, DWORD dwPermanentProviderID);
// Second half of adding a line at run time. The provider first announces the line with a
// LINE_CREATE event carrying a dwTempID of its own choosing; the host then calls this with the
// same dwTempID and the dwDeviceID it has assigned, so the provider can tie the two together.
LONG TSPIAPI TSPI_providerCreateLineDevice(DWORD_PTR dwTempID, DWORD dwDeviceID);
// Works as for lines, but answers a PHONE_CREATE event. Line and phone device IDs are numbered
// separately, so the same number can name one of each.
LONG TSPIAPI TSPI_providerCreatePhoneDevice(DWORD_PTR dwTempID, DWORD dwDeviceID);
// Reports how many devices exist before TSPI_providerInit assigns their IDs. hProvider and the two
// callbacks have to be kept, because later LINE_CREATE and PHONE_CREATE events are sent through
// them.
LONG TSPIAPI TSPI_providerEnumDevices(DWORD dwPermanentProviderID, LPDWORD lpdwNumLines, LPDWORD lpdwNumPhones,
                                      HPROVIDER hProvider, LINEEVENT lpfnLineCreateProc,
                                      PHONEEVENT lpfnPhoneCreateProc);
// Takes the provider's own dialog handle, not the host's HTAPIDIALOGINSTANCE, and marks the point
// after which the provider can release what it kept for that dialog.
LONG TSPIAPI TSPI_providerFreeDialogInstance(HDRVDIALOGINSTANCE hdDlgInst);
// Receives data that the UI library sent through its TUISPIDLLCALLBACK. dwObjectType tells whether
// dwObjectID is to be read as a device ID, a provider ID or a dialog instance, so it has to be
// examined first. The reply goes back in the same lpParams block, within dwSize bytes.
LONG TSPIAPI TSPI_providerGenericDialogData(DWORD_PTR dwObjectID, DWORD dwObjectType, LPVOID lpParams,
                                            DWORD dwSize);
LONG TSPIAPI TSPI_providerInit(DWORD dwTSPIVersion, DWORD dwPermanentProviderID, DWORD dwLineDeviceIDBase,
                               DWORD dwPhoneDeviceIDBase, DWORD_PTR dwNumLines, DWORD_PTR dwNumPhones,
                               ASYNC_COMPLETION lpfnCompletionProc, LPDWORD lpdwTSPIOptions);
// Install, remove and configure also exist as TUISPI_* functions; in TAPI 2.x the user interface
// belongs to those, which run in the application's process.
LONG TSPIAPI TSPI_providerInstall(HWND hwndOwner, DWORD dwPermanentProviderID);
LONG TSPIAPI TSPI_providerRemove(HWND hwndOwner, DWORD dwPermanentProviderID);
// Counterpart of TSPI_providerInit, called with the same permanent provider ID.
LONG TSPIAPI TSPI_providerShutdown(DWORD dwTSPIVersion, DWORD dwPermanentProviderID);
// Writes the name of the library that exports the TUISPI_* functions, which the host then loads on
// behalf of the application.
LONG TSPIAPI TSPI_providerUIIdentify(LPWSTR lpszUIDLLName);

// Line
LONG TSPIAPI TSPI_lineAddToConference(DRV_REQUESTID dwRequestID, HDRVCALL hdConfCall, HDRVCALL hdConsultCall);
// Functions that take a DRV_REQUESTID are asynchronous: the provider returns that ID once it has
// accepted the request, or a negative error code, and reports the outcome later through the
// ASYNC_COMPLETION callback. lpsUserUserInfo is a block of dwSize bytes, so its length must not be
// found by looking for a terminating zero.
LONG TSPIAPI TSPI_lineAnswer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCSTR lpsUserUserInfo, DWORD dwSize);
LONG TSPIAPI TSPI_lineBlindTransfer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCWSTR lpszDestAddress,
                                    DWORD dwCountryCode);
// Has no request ID, so the work is finished on return. After that the provider must send no more
// events for the line, as the host's handle for it is no longer valid.
LONG TSPIAPI TSPI_lineClose(HDRVLINE hdLine);
// Ends the life of the provider's call handle. TSPI_lineDrop only disconnects the call; the handle
// stays usable for queries until this function is called.
LONG TSPIAPI TSPI_lineCloseCall(HDRVCALL hdCall);
// The ID stored through lpdwCompletionID identifies the pending completion and is what
// TSPI_lineUncompleteCall later takes to cancel it.
LONG TSPIAPI TSPI_lineCompleteCall(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPDWORD lpdwCompletionID,
                                   DWORD dwCompletionMode, DWORD dwMessageID);
// Final step after TSPI_lineSetupTransfer. dwTransferMode decides whether the two calls are joined
// and leave the line or become a three-way conference; htConfCall and lphdConfCall matter only in
// the conference case.
LONG TSPIAPI TSPI_lineCompleteTransfer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, HDRVCALL hdConsultCall,
                                       HTAPICALL htConfCall, LPHDRVCALL lphdConfCall, DWORD dwTransferMode);
// Asks whether the given media modes could be detected on the line for calls with these
// parameters, without changing what is being detected. TSPI_lineSetDefaultMediaDetection makes the
// actual change.
LONG TSPIAPI TSPI_lineConditionalMediaDetection(HDRVLINE hdLine, DWORD dwMediaModes,
                                                LPLINECALLPARAMS const lpCallParams);
LONG TSPIAPI TSPI_lineConfigDialog(DWORD dwDeviceID, HWND hwndOwner, LPCWSTR lpszDeviceClass);
// The host passes lpParams through without interpreting it; its layout is a private agreement
// between application and provider. The block can carry results back, so it is in use until the
// request completes.
LONG TSPIAPI TSPI_lineDevSpecific(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD dwAddressID,
                                  HDRVCALL hdCall, LPVOID lpParams, DWORD dwSize);
// Dials on a call that already exists, whereas TSPI_lineMakeCall creates the call as well.
LONG TSPIAPI TSPI_lineDial(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCWSTR lpszDestAddress,
                           DWORD dwCountryCode);
LONG TSPIAPI TSPI_lineDrop(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCSTR lpsUserUserInfo, DWORD dwSize);
// When bAllAddresses is nonzero, dwAddressID is ignored. A null lpForwardList cancels forwarding
// instead of setting it up.
LONG TSPIAPI TSPI_lineForward(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD bAllAddresses,
                              DWORD dwAddressID, LPLINEFORWARDLIST const lpForwardList,
                              DWORD dwNumRingsNoAnswer, HTAPICALL htConsultCall, LPHDRVCALL lphdConsultCall,
                              LPLINECALLPARAMS const lpCallParams);
// Returns once gathering has started; the digits arrive in lpsDigits later, and a
// LINE_GATHERDIGITS event carrying dwEndToEndID marks the end. The buffer must therefore outlive
// the call. A null lpsDigits cancels a gathering in progress.
LONG TSPIAPI TSPI_lineGatherDigits(HDRVCALL hdCall, DWORD dwEndToEndID, DWORD dwDigitModes, LPWSTR lpsDigits,
                                   DWORD dwNumDigits, LPCWSTR lpszTerminationDigits, DWORD dwFirstDigitTimeout,
                                   DWORD dwInterDigitTimeout);
// The end of generation is reported by a LINE_GENERATE event tagged with dwEndToEndID, not by the
// completion callback. Null lpszDigits stops generation that is under way.
LONG TSPIAPI TSPI_lineGenerateDigits(HDRVCALL hdCall, DWORD dwEndToEndID, DWORD dwDigitMode,
                                     LPCWSTR lpszDigits, DWORD dwDuration);
// dwNumTones and lpTones describe the sound only for the custom tone mode; other modes name a
// predefined tone. The end is reported as for digits.
LONG TSPIAPI TSPI_lineGenerateTone(HDRVCALL hdCall, DWORD dwEndToEndID, DWORD dwToneMode, DWORD dwDuration,
                                   DWORD dwNumTones, LPLINEGENERATETONE const lpTones);
// Addressed by device ID rather than by HDRVLINE, so it can be asked about a line that is not
// open. The provider has to lay out the structure for the given dwTSPIVersion and stay within its
// dwTotalSize.
LONG TSPIAPI TSPI_lineGetAddressCaps(DWORD dwDeviceID, DWORD dwAddressID, DWORD dwTSPIVersion,
                                     DWORD dwExtVersion, LPLINEADDRESSCAPS lpAddressCaps);
// Reverse lookup from an address string to its ID on this line. dwAddressMode states the form in
// which the address is given.
LONG TSPIAPI TSPI_lineGetAddressID(HDRVLINE hdLine, LPDWORD lpdwAddressID, DWORD dwAddressMode,
                                   LPCWSTR lpsAddress, DWORD dwSize);
LONG TSPIAPI TSPI_lineGetAddressStatus(HDRVLINE hdLine, DWORD dwAddressID, LPLINEADDRESSSTATUS lpAddressStatus);
LONG TSPIAPI TSPI_lineGetCallAddressID(HDRVCALL hdCall, LPDWORD lpdwAddressID);
LONG TSPIAPI TSPI_lineGetCallInfo(HDRVCALL hdCall, LPLINECALLINFO lpCallInfo);
LONG TSPIAPI TSPI_lineGetCallStatus(HDRVCALL hdCall, LPLINECALLSTATUS lpCallStatus);
LONG TSPIAPI TSPI_lineGetDevCaps(DWORD dwDeviceID, DWORD dwTSPIVersion, DWORD dwExtVersion,
                                 LPLINEDEVCAPS lpLineDevCaps);
// The result is an opaque block that can be handed back to TSPI_lineSetDevConfig. Reading uses a
// VARSTRING with its own size fields, while setting takes the bare data and a separate dwSize.
LONG TSPIAPI TSPI_lineGetDevConfig(DWORD dwDeviceID, LPVARSTRING lpDeviceConfig, LPCWSTR lpszDeviceClass);
LONG TSPIAPI TSPI_lineGetExtensionID(DWORD dwDeviceID, DWORD dwTSPIVersion, LPLINEEXTENSIONID lpExtensionID);
// dwSelect decides which of hdLine, dwAddressID and hdCall identifies the object; the others need
// not be meaningful. If the result contains a handle, it has to be valid in hTargetProcess, not
// merely in the process the provider runs in.
LONG TSPIAPI TSPI_lineGetID(HDRVLINE hdLine, DWORD dwAddressID, HDRVCALL hdCall, DWORD dwSelect,
                            LPVARSTRING lpDeviceID, LPCWSTR lpszDeviceClass, HANDLE hTargetProcess);
LONG TSPIAPI TSPI_lineGetIcon(DWORD dwDeviceID, LPCWSTR lpszDeviceClass, LPHICON lphIcon);
LONG TSPIAPI TSPI_lineGetLineDevStatus(HDRVLINE hdLine, LPLINEDEVSTATUS lpLineDevStatus);
// Address IDs run from zero, so a count of 3 means that 0, 1 and 2 are valid on this line.
LONG TSPIAPI TSPI_lineGetNumAddressIDs(HDRVLINE hdLine, LPDWORD lpdwNumAddressIDs);
LONG TSPIAPI TSPI_lineHold(DRV_REQUESTID dwRequestID, HDRVCALL hdCall);
// Two handles are exchanged for each new call: htCall is the host's, which the provider passes
// back in events, and the one stored through lphdCall is the provider's, which the host passes in
// later requests. Other functions with an HTAPICALL and LPHDRVCALL pair work the same way.
LONG TSPIAPI TSPI_lineMakeCall(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, HTAPICALL htCall, LPHDRVCALL lphdCall,
                               LPCWSTR lpszDestAddress, DWORD dwCountryCode,
                               LPLINECALLPARAMS const lpCallParams);
// Each detected digit is reported by a LINE_MONITORDIGITS event, in contrast to the buffered
// result of TSPI_lineGatherDigits. Passing zero as dwDigitModes turns monitoring off.
LONG TSPIAPI TSPI_lineMonitorDigits(HDRVCALL hdCall, DWORD dwDigitModes);
// Comes after the TSPI version has been agreed, since that version is an input here.
LONG TSPIAPI TSPI_lineNegotiateExtVersion(DWORD dwDeviceID, DWORD dwTSPIVersion, DWORD dwLowVersion,
                                          DWORD dwHighVersion, LPDWORD lpdwExtVersion);
// The provider picks the highest version it supports within the offered range. Major and minor
// numbers sit in the high and low words: if the host offers 0x00010003 to 0x00020001 and the
// provider supports up to 0x00020000, the answer is 0x00020000. If the ranges do not overlap, it
// returns an error. The host also calls this before TSPI_providerInit, with a special device ID,
// to agree on the version for the provider as a whole.
LONG TSPIAPI TSPI_lineNegotiateTSPIVersion(DWORD dwDeviceID, DWORD dwLowVersion, DWORD dwHighVersion,
                                           LPDWORD lpdwTSPIVersion);
// From here on the provider reports events for this line by calling lpfnEventProc with htLine, so
// both have to be stored with the state behind the returned HDRVLINE.
LONG TSPIAPI TSPI_lineOpen(DWORD dwDeviceID, HTAPILINE htLine, LPHDRVLINE lphdLine, DWORD dwTSPIVersion,
                           LINEEVENT lpfnEventProc);
// The park mode selects the address argument: directed park reads lpszDirAddress, while
// non-directed park returns the place the switch chose in lpNonDirAddress.
LONG TSPIAPI TSPI_linePark(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, DWORD dwParkMode, LPCWSTR lpszDirAddress,
                           LPVARSTRING lpNonDirAddress);
LONG TSPIAPI TSPI_linePickup(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD dwAddressID, HTAPICALL htCall,
                             LPHDRVCALL lphdCall, LPCWSTR lpszDestAddress, LPCWSTR lpszGroupID);
// Creates the consultation call for a further party; TSPI_lineAddToConference then joins that call
// to hdConfCall.
LONG TSPIAPI TSPI_linePrepareAddToConference(DRV_REQUESTID dwRequestID, HDRVCALL hdConfCall,
                                             HTAPICALL htConsultCall, LPHDRVCALL lphdConsultCall,
                                             LPLINECALLPARAMS const lpCallParams);
LONG TSPIAPI TSPI_lineRedirect(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCWSTR lpszDestAddress,
                               DWORD dwCountryCode);
// Frees the stored user-to-user information of the call so that the next received item can be
// presented.
LONG TSPIAPI TSPI_lineReleaseUserUserInfo(DRV_REQUESTID dwRequestID, HDRVCALL hdCall);
LONG TSPIAPI TSPI_lineRemoveFromConference(DRV_REQUESTID dwRequestID, HDRVCALL hdCall);
LONG TSPIAPI TSPI_lineSecureCall(DRV_REQUESTID dwRequestID, HDRVCALL hdCall);
// Puts an extension version negotiated earlier into effect on the open line; zero cancels the
// selection.
LONG TSPIAPI TSPI_lineSelectExtVersion(HDRVLINE hdLine, DWORD dwExtVersion);
LONG TSPIAPI TSPI_lineSendUserUserInfo(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPCSTR lpsUserUserInfo,
                                       DWORD dwSize);
LONG TSPIAPI TSPI_lineSetAppSpecific(HDRVCALL hdCall, DWORD dwAppSpecific);
LONG TSPIAPI TSPI_lineSetCallData(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, LPVOID lpCallData, DWORD dwSize);
LONG TSPIAPI TSPI_lineSetCallTreatment(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, DWORD dwTreatment);
LONG TSPIAPI TSPI_lineSetDefaultMediaDetection(HDRVLINE hdLine, DWORD dwMediaModes);
// The const applies to the pointer, not to the data it points to. Top-level const on a parameter
// is not part of the function type, so a definition without it still matches this declaration and
// the pointer type derived from it.
LONG TSPIAPI TSPI_lineSetDevConfig(DWORD dwDeviceID, LPVOID const lpDeviceConfig, DWORD dwSize,
                                   LPCWSTR lpszDeviceClass);
// dwStatusToChange is a bit mask of the states to alter, and fStatus is the single on or off value
// applied to them.
LONG TSPIAPI TSPI_lineSetLineDevStatus(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD dwStatusToChange,
                                       DWORD fStatus);
LONG TSPIAPI TSPI_lineSetMediaMode(HDRVCALL hdCall, DWORD dwMediaMode);
// The masks select which LINE_LINEDEVSTATE and LINE_ADDRESSSTATE changes the host wants reported,
// which spares it events nobody is waiting for.
LONG TSPIAPI TSPI_lineSetStatusMessages(HDRVLINE hdLine, DWORD dwLineStates, DWORD dwAddressStates);
// Creates two calls at once, the conference and the first consultation call, each with its own
// handle pair. hdCall may be null when the conference does not start from an existing call; hdLine
// then tells where to create it.
LONG TSPIAPI TSPI_lineSetupConference(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, HDRVLINE hdLine,
                                      HTAPICALL htConfCall, LPHDRVCALL lphdConfCall, HTAPICALL htConsultCall,
                                      LPHDRVCALL lphdConsultCall, DWORD dwNumParties,
                                      LPLINECALLPARAMS const lpCallParams);
// Puts hdCall on hold for transfer and opens a consultation call, which TSPI_lineCompleteTransfer
// later takes together with the original.
LONG TSPIAPI TSPI_lineSetupTransfer(DRV_REQUESTID dwRequestID, HDRVCALL hdCall, HTAPICALL htConsultCall,
                                    LPHDRVCALL lphdConsultCall, LPLINECALLPARAMS const lpCallParams);
LONG TSPIAPI TSPI_lineSwapHold(DRV_REQUESTID dwRequestID, HDRVCALL hdActiveCall, HDRVCALL hdHeldCall);
LONG TSPIAPI TSPI_lineUncompleteCall(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD dwCompletionID);
LONG TSPIAPI TSPI_lineUnhold(DRV_REQUESTID dwRequestID, HDRVCALL hdCall);
LONG TSPIAPI TSPI_lineUnpark(DRV_REQUESTID dwRequestID, HDRVLINE hdLine, DWORD dwAddressID, HTAPICALL htCall,
                             LPHDRVCALL lphdCall, LPCWSTR lpszDestAddress);

// Phone
LONG TSPIAPI TSPI_phoneClose(HDRVPHONE hdPhone);
LONG TSPIAPI TSPI_phoneDevSpecific(DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, LPVOID lpParams, DWORD dwSize);
LONG TSPIAPI TSPI_phoneGetButtonInfo(HDRVPHONE hdPhone, DWORD dwButtonLampID, LPPHONEBUTTONINFO lpButtonInfo);
LONG TSPIAPI TSPI_phoneGetDevCaps(DWORD dwDeviceID, DWORD dwTSPIVersion, DWORD dwExtVersion,
                                  LPPHONECAPS lpPhoneCaps);
LONG TSPIAPI TSPI_phoneGetDisplay(HDRVPHONE hdPhone, LPVARSTRING lpDisplay);
LONG TSPIAPI TSPI_phoneGetExtensionID(DWORD dwDeviceID, DWORD dwTSPIVersion, LPPHONEEXTENSIONID lpExtensionID);
// The result is a bit mask of the hookswitch devices that are off hook, so a value of zero means
// all of them are on hook.
LONG TSPIAPI TSPI_phoneGetHookSwitch(HDRVPHONE hdPhone, LPDWORD lpdwHookSwitchDevs);
// A phone has neither addresses nor calls, so no selector is needed as in TSPI_lineGetID;
// hTargetProcess has the same role.
LONG TSPIAPI TSPI_phoneGetID(HDRVPHONE hdPhone, LPVARSTRING lpDeviceID, LPCWSTR lpszDeviceClass,
                             HANDLE hTargetProcess);
LONG TSPIAPI TSPI_phoneGetIcon(DWORD dwDeviceID, LPCWSTR lpszDeviceClass, LPHICON lphIcon);
LONG TSPIAPI TSPI_phoneGetLamp(HDRVPHONE hdPhone, DWORD dwButtonLampID, LPDWORD lpdwLampMode);
LONG TSPIAPI TSPI_phoneGetStatus(HDRVPHONE hdPhone, LPPHONESTATUS lpPhoneStatus);
// dwHookSwitchDev names a single device, not a combination, because there is one result. Volume
// runs from 0 for silence to 0xFFFF for the maximum.
LONG TSPIAPI TSPI_phoneGetVolume(HDRVPHONE hdPhone, DWORD dwHookSwitchDev, LPDWORD lpdwVolume);
LONG TSPIAPI TSPI_phoneNegotiateExtVersion(DWORD dwDeviceID, DWORD dwTSPIVersion, DWORD dwLowVersion,
                                           DWORD dwHighVersion, LPDWORD lpdwExtVersion);
LONG TSPIAPI TSPI_phoneNegotiateTSPIVersion(DWORD dwDeviceID, DWORD dwLowVersion, DWORD dwHighVersion,
                                            LPDWORD lpdwTSPIVersion);
// Same exchange of handles as TSPI_lineOpen, but events use the PHONEEVENT signature and the
// PHONE_* messages.
LONG TSPIAPI TSPI_phoneOpen(DWORD dwDeviceID, HTAPIPHONE htPhone, LPHDRVPHONE lphdPhone, DWORD dwTSPIVersion,
                            PHONEEVENT lpfnEventProc);
LONG TSPIAPI TSPI_phoneSelectExtVersion(HDRVPHONE hdPhone, DWORD dwExtVersion);
LONG TSPIAPI TSPI_phoneSetButtonInfo(DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, DWORD dwButtonLampID,
                                     LPPHONEBUTTONINFO const lpButtonInfo);
// Writes at a row and column, both counted from zero. The text is delimited by dwSize rather than
// by a terminating zero.
LONG TSPIAPI TSPI_phoneSetDisplay(DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, DWORD dwRow, DWORD dwColumn,
                                  LPCWSTR lpsDisplay, DWORD dwSize);
LONG TSPIAPI TSPI_phoneSetHookSwitch(DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, DWORD dwHookSwitchDevs,
                                     DWORD dwHookSwitchMode);
LONG TSPIAPI TSPI_phoneSetLamp(DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, DWORD dwButtonLampID,
                               DWORD dwLampMode);
// Ring modes are numbered from zero up to dwNumRingModes - 1 in PHONECAPS: with four modes, 0 to 3
// are valid.
LONG TSPIAPI TSPI_phoneSetRing(DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, DWORD dwRingMode, DWORD dwVolume);
// Button events are filtered by two masks together: a button's mode and its new state both have to
// be selected for PHONE_BUTTON to be sent.
LONG TSPIAPI TSPI_phoneSetStatusMessages(HDRVPHONE hdPhone, DWORD dwPhoneStates, DWORD dwButtonModes,
                                         DWORD dwButtonStates);
LONG TSPIAPI TSPI_phoneSetVolume(DRV_REQUESTID dwRequestID, HDRVPHONE hdPhone, DWORD dwHookSwitchDev,
                                 DWORD dwVolume);

// UI library
LONG TSPIAPI TUISPI_lineConfigDialog(TUISPIDLLCALLBACK lpfnUIDLLCallback, DWORD dwDeviceID, HWND hwndOwner,
                                     LPCWSTR lpszDeviceClass);
// UI library functions receive lpfnUIDLLCallback because they run apart from the provider; through
// it they reach TSPI_providerGenericDialogData.
LONG TSPIAPI TUISPI_providerConfig(TUISPIDLLCALLBACK lpfnUIDLLCallback, HWND hwndOwner,
                                   DWORD dwPermanentProviderID);
// Opens a dialog that the provider itself asked for, with lpParams as its starting data. hEvent
// has to be signalled once the dialog can take data through TUISPI_providerGenericDialogData;
// until then the host holds such data back.
LONG TSPIAPI TUISPI_providerGenericDialog(TUISPIDLLCALLBACK lpfnUIDLLCallback, HTAPIDIALOGINSTANCE htDlgInst,
                                          LPVOID lpParams, DWORD dwSize, HANDLE hEvent);
LONG TSPIAPI TUISPI_providerGenericDialogData(HTAPIDIALOGINSTANCE htDlgInst, LPVOID lpParams, DWORD dwSize);
LONG TSPIAPI TUISPI_providerInstall(TUISPIDLLCALLBACK lpfnUIDLLCallback, HWND hwndOwner,
                                    DWORD dwPermanentProviderID);
LONG TSPIAPI TUISPI_providerRemove(TUISPIDLLCALLBACK lpfnUIDLLCallback, HWND hwndOwner,
                                   DWORD dwPermanentProviderID);

}  // extern "C"
#pragma GCC visibility pop

// decltype does not evaluate its operand, so these types need no definition of the function and
// create no link dependency on a provider. Since each type is derived from the declaration above,
// a changed signature carries over to the host's pointers by itself. The spelling differs from the
// function name only in case, which C++ treats as a separate identifier.
typedef decltype(&TSPI_providerConfig) TSPI_PROVIDERCONFIG;
typedef decltype(&TSPI_providerCreateLineDevice) TSPI_PROVIDERCREATELINEDEVICE;
typedef decltype(&TSPI_providerCreatePhoneDevice) TSPI_PROVIDERCREATEPHONEDEVICE;
typedef decltype(&TSPI_providerEnumDevices) TSPI_PROVIDERENUMDEVICES;
typedef decltype(&TSPI_providerFreeDialogInstance) TSPI_PROVIDERFREEDIALOGINSTANCE;
typedef decltype(&TSPI_providerGenericDialogData) TSPI_PROVIDERGENERICDIALOGDATA;
typedef decltype(&TSPI_providerInit) TSPI_PROVIDERINIT;
typedef decltype(&TSPI_providerInstall) TSPI_PROVIDERINSTALL;
typedef decltype(&TSPI_providerRemove) TSPI_PROVIDERREMOVE;
typedef decltype(&TSPI_providerShutdown) TSPI_PROVIDERSHUTDOWN;
typedef decltype(&TSPI_providerUIIdentify) TSPI_PROVIDERUIIDENTIFY;

typedef decltype(&TSPI_lineAddToConference) TSPI_LINEADDTOCONFERENCE;
typedef decltype(&TSPI_lineAnswer) TSPI_LINEANSWER;
typedef decltype(&TSPI_lineBlindTransfer) TSPI_LINEBLINDTRANSFER;
typedef decltype(&TSPI_lineClose) TSPI_LINECLOSE;
typedef decltype(&TSPI_lineCloseCall) TSPI_LINECLOSECALL;
typedef decltype(&TSPI_lineCompleteCall) TSPI_LINECOMPLETECALL;
typedef decltype(&TSPI_lineCompleteTransfer) TSPI_LINECOMPLETETRANSFER;
typedef decltype(&TSPI_lineConditionalMediaDetection) TSPI_LINECONDITIONALMEDIADETECTION;
typedef decltype(&TSPI_lineConfigDialog) TSPI_LINECONFIGDIALOG;
typedef decltype(&TSPI_lineDevSpecific) TSPI_LINEDEVSPECIFIC;
typedef decltype(&TSPI_lineDial) TSPI_LINEDIAL;
typedef decltype(&TSPI_lineDrop) TSPI_LINEDROP;
typedef decltype(&TSPI_lineForward) TSPI_LINEFORWARD;
typedef decltype(&TSPI_lineGatherDigits) TSPI_LINEGATHERDIGITS;
typedef decltype(&TSPI_lineGenerateDigits) TSPI_LINEGENERATEDIGITS;
typedef decltype(&TSPI_lineGenerateTone) TSPI_LINEGENERATETONE;
typedef decltype(&TSPI_lineGetAddressCaps) TSPI_LINEGETADDRESSCAPS;
typedef decltype(&TSPI_lineGetAddressID) TSPI_LINEGETADDRESSID;
typedef decltype(&TSPI_lineGetAddressStatus) TSPI_LINEGETADDRESSSTATUS;
typedef decltype(&TSPI_lineGetCallAddressID) TSPI_LINEGETCALLADDRESSID;
typedef decltype(&TSPI_lineGetCallInfo) TSPI_LINEGETCALLINFO;
typedef decltype(&TSPI_lineGetCallStatus) TSPI_LINEGETCALLSTATUS;
typedef decltype(&TSPI_lineGetDevCaps) TSPI_LINEGETDEVCAPS;
typedef decltype(&TSPI_lineGetDevConfig) TSPI_LINEGETDEVCONFIG;
typedef decltype(&TSPI_lineGetExtensionID) TSPI_LINEGETEXTENSIONID;
typedef decltype(&TSPI_lineGetID) TSPI_LINEGETID;
typedef decltype(&TSPI_lineGetIcon) TSPI_LINEGETICON;
typedef decltype(&TSPI_lineGetLineDevStatus) TSPI_LINEGETLINEDEVSTATUS;
typedef decltype(&TSPI_lineGetNumAddressIDs) TSPI_LINEGETNUMADDRESSIDS;
typedef decltype(&TSPI_lineHold) TSPI_LINEHOLD;
typedef decltype(&TSPI_lineMakeCall) TSPI_LINEMAKECALL;
typedef decltype(&TSPI_lineMonitorDigits) TSPI_LINEMONITORDIGITS;
typedef decltype(&TSPI_lineNegotiateExtVersion) TSPI_LINENEGOTIATEEXTVERSION;
typedef decltype(&TSPI_lineNegotiateTSPIVersion) TSPI_LINENEGOTIATETSPIVERSION;
typedef decltype(&TSPI_lineOpen) TSPI_LINEOPEN;
typedef decltype(&TSPI_linePark) TSPI_LINEPARK;
typedef decltype(&TSPI_linePickup) TSPI_LINEPICKUP;
typedef decltype(&TSPI_linePrepareAddToConference) TSPI_LINEPREPAREADDTOCONFERENCE;
typedef decltype(&TSPI_lineRedirect) TSPI_LINEREDIRECT;
typedef decltype(&TSPI_lineReleaseUserUserInfo) TSPI_LINERELEASEUSERUSERINFO;
typedef decltype(&TSPI_lineRemoveFromConference) TSPI_LINEREMOVEFROMCONFERENCE;
typedef decltype(&TSPI_lineSecureCall) TSPI_LINESECURECALL;
typedef decltype(&TSPI_lineSelectExtVersion) TSPI_LINESELECTEXTVERSION;
typedef decltype(&TSPI_lineSendUserUserInfo) TSPI_LINESENDUSERUSERINFO;
typedef decltype(&TSPI_lineSetAppSpecific) TSPI_LINESETAPPSPECIFIC;
typedef decltype(&TSPI_lineSetCallData) TSPI_LINESETCALLDATA;
typedef decltype(&TSPI_lineSetCallTreatment) TSPI_LINESETCALLTREATMENT;
typedef decltype(&TSPI_lineSetDefaultMediaDetection) TSPI_LINESETDEFAULTMEDIADETECTION;
typedef decltype(&TSPI_lineSetDevConfig) TSPI_LINESETDEVCONFIG;
typedef decltype(&TSPI_lineSetLineDevStatus) TSPI_LINESETLINEDEVSTATUS;
typedef decltype(&TSPI_lineSetMediaMode) TSPI_LINESETMEDIAMODE;
typedef decltype(&TSPI_lineSetStatusMessages) TSPI_LINESETSTATUSMESSAGES;
typedef decltype(&TSPI_lineSetupConference) TSPI_LINESETUPCONFERENCE;
typedef decltype(&TSPI_lineSetupTransfer) TSPI_LINESETUPTRANSFER;
typedef decltype(&TSPI_lineSwapHold) TSPI_LINESWAPHOLD;
typedef decltype(&TSPI_lineUncompleteCall) TSPI_LINEUNCOMPLETECALL;
typedef decltype(&TSPI_lineUnhold) TSPI_LINEUNHOLD;
typedef decltype(&TSPI_lineUnpark) TSPI_LINEUNPARK;

// The cast of a GetProcAddress result to one of these types is not checked by the compiler, so
// host and provider must be built against the same declarations.
typedef decltype(&TSPI_phoneClose) TSPI_PHONECLOSE;
typedef decltype(&TSPI_phoneDevSpecific) TSPI_PHONEDEVSPECIFIC;
typedef decltype(&TSPI_phoneGetButtonInfo) TSPI_PHONEGETBUTTONINFO;
typedef decltype(&TSPI_phoneGetDevCaps) TSPI_PHONEGETDEVCAPS;
typedef decltype(&TSPI_phoneGetDisplay) TSPI_PHONEGETDISPLAY;
typedef decltype(&TSPI_phoneGetExtensionID) TSPI_PHONEGETEXTENSIONID;
typedef decltype(&TSPI_phoneGetHookSwitch) TSPI_PHONEGETHOOKSWITCH;
typedef decltype(&TSPI_phoneGetID) TSPI_PHONEGETID;
typedef decltype(&TSPI_phoneGetIcon) TSPI_PHONEGETICON;
typedef decltype(&TSPI_phoneGetLamp) TSPI_PHONEGETLAMP;
typedef decltype(&TSPI_phoneGetStatus) TSPI_PHONEGETSTATUS;
typedef decltype(&TSPI_phoneGetVolume) TSPI_PHONEGETVOLUME;
typedef decltype(&TSPI_phoneNegotiateExtVersion) TSPI_PHONENEGOTIATEEXTVERSION;
typedef decltype(&TSPI_phoneNegotiateTSPIVersion) TSPI_PHONENEGOTIATETSPIVERSION;
typedef decltype(&TSPI_phoneOpen) TSPI_PHONEOPEN;
typedef decltype(&TSPI_phoneSelectExtVersion) TSPI_PHONESELECTEXTVERSION;
typedef decltype(&TSPI_phoneSetButtonInfo) TSPI_PHONESETBUTTONINFO;
typedef decltype(&TSPI_phoneSetDisplay) TSPI_PHONESETDISPLAY;
typedef decltype(&TSPI_phoneSetHookSwitch) TSPI_PHONESETHOOKSWITCH;
typedef decltype(&TSPI_phoneSetLamp) TSPI_PHONESETLAMP;
typedef decltype(&TSPI_phoneSetRing) TSPI_PHONESETRING;
typedef decltype(&TSPI_phoneSetStatusMessages) TSPI_PHONESETSTATUSMESSAGES;
typedef decltype(&TSPI_phoneSetVolume) TSPI_PHONESETVOLUME;

// These bind to symbols of the UI library, whose name comes from TSPI_providerUIIdentify.
typedef decltype(&TUISPI_lineConfigDialog) TUISPI_LINECONFIGDIALOG;
typedef decltype(&TUISPI_providerConfig) TUISPI_PROVIDERCONFIG;
typedef decltype(&TUISPI_providerGenericDialog) TUISPI_PROVIDERGENERICDIALOG;
typedef decltype(&TUISPI_providerGenericDialogData) TUISPI_PROVIDERGENERICDIALOGDATA;
typedef decltype(&TUISPI_providerInstall) TUISPI_PROVIDERINSTALL;
typedef decltype(&TUISPI_providerRemove) TUISPI_PROVIDERREMOVE;
