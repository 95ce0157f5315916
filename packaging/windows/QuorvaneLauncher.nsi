; The setup program of the Quorvane Launcher: a per-user install without an
; administrator into %LOCALAPPDATA%\Programs\Quorvane Launcher, a Start-menu
; shortcut, an entry in "Installed apps" (HKCU) and an uninstaller.
;
; Built by scripts/make-windows-installer.sh, which passes:
;   VERSION      the launcher's version, major.minor.patch
;   PROGRAM_DIR  the folder holding QuorvaneLauncher.exe, QuorvaneLauncherStub.exe and licenses\
;   ICON         the launcher's icon file
;   WELCOME_BITMAP  the picture beside the welcome and finish pages (164 x 314 BMP)
;   OUT_FILE     where the setup program goes
;   SIGN_COMMAND (optional) a command that signs the file named by its last
;                argument in place; it signs the uninstaller before it is packed
;                and the setup program once it is written
;
; What the shortcut starts, $INSTDIR\QuorvaneLauncher.exe, is the stub: a small
; program that never changes and starts the newest launcher, either one that
; updated itself into launcher\VERSION\ or the installed one, app\QuorvaneLauncher.exe
; (and goes back to the one before after crashes). Setup replaces both; the
; launcher's own updates in launcher\ stay, the newest of them keeps starting.
;
; The launcher keeps everything it makes in its working folder, the install
; folder: settings.ini, ddata\ (its downloads and the installed version) and
; rundata\ (the installed Vintrel). Setup never touches them, so running it
; again upgrades the program in place. The uninstaller removes them only when
; the user agrees, or with /PURGE when silent (/S).

Unicode true
; 64-bit: Windows on x64 runs it natively, and so does a 64-bit-only Wine.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel user

!macro REQUIRE_DEFINE name
  !ifndef ${name}
    !error "${name} must be defined (makensis -D${name}=...): see scripts/make-windows-installer.sh"
  !endif
!macroend
!insertmacro REQUIRE_DEFINE VERSION
!insertmacro REQUIRE_DEFINE PROGRAM_DIR
!insertmacro REQUIRE_DEFINE ICON
!insertmacro REQUIRE_DEFINE WELCOME_BITMAP
!insertmacro REQUIRE_DEFINE OUT_FILE

!define PRODUCT "Quorvane Launcher"
!define PUBLISHER "Quorvane"
!define PROGRAM "QuorvaneLauncher.exe"
!define STUB_FILE "QuorvaneLauncherStub.exe"
!define APP_DIR "app"
!define UNINSTALLER "uninstall.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvaneLauncher"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
; Per user: under the user's own local application data, as Windows' own
; per-user installs do. A second run finds the folder of the first one.
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!ifdef SIGN_COMMAND
  ; %1 is the file just written; a non-zero exit of the command fails the build.
  !uninstfinalize '${SIGN_COMMAND} "%1"' = 0
  !finalize '${SIGN_COMMAND} "%1"' = 0
!endif

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WELCOME_BITMAP}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION start_launcher

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; ---- Shared by setup and the uninstaller ---------------------------------------

; Windows refuses to open a running program for writing, so this is the test
; for "the launcher is running": replacing or deleting it then would fail half
; way. Asks the user to close it; silent runs (and Cancel) stop with an error
; before anything was changed.
!macro REQUIRE_LAUNCHER_CLOSED un
Function ${un}require_launcher_closed
  retry:
  StrCpy $1 "$INSTDIR\${PROGRAM}"
  Call ${un}file_in_use
  ${If} $0 == 0
    StrCpy $1 "$INSTDIR\${APP_DIR}\${PROGRAM}"
    Call ${un}file_in_use
  ${EndIf}
  ${If} $0 == 0
    Return
  ${EndIf}
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
    "${PRODUCT} is running or its program file is in use:$\r$\n$1$\r$\n$\r$\nClose it, then press Retry." \
    /SD IDCANCEL IDRETRY retry
  DetailPrint "$1 is in use: close ${PRODUCT} and try again"
  SetErrorLevel 3
  Abort "$1 is in use: close ${PRODUCT} and try again"
FunctionEnd

; $0 = 1 when the file $1 exists and cannot be opened for writing.
Function ${un}file_in_use
  StrCpy $0 0
  ${IfNot} ${FileExists} "$1"
    Return
  ${EndIf}
  ClearErrors
  FileOpen $2 "$1" a
  ${If} ${Errors}
    StrCpy $0 1
  ${Else}
    FileClose $2
  ${EndIf}
FunctionEnd
!macroend
!insertmacro REQUIRE_LAUNCHER_CLOSED ""
!insertmacro REQUIRE_LAUNCHER_CLOSED "un."

; ---- Setup ---------------------------------------------------------------------

Function .onInit
  SetShellVarContext current
FunctionEnd

Section "Install"
  Call require_launcher_closed
  ; The output path is also the shortcut's working folder below: the launcher
  ; finds settings.ini, ddata and rundata relative to it.
  SetOutPath "$INSTDIR"
  File "/oname=${PROGRAM}" "${PROGRAM_DIR}/${STUB_FILE}"
  SetOutPath "$INSTDIR\${APP_DIR}"
  File "${PROGRAM_DIR}/${PROGRAM}"
  SetOutPath "$INSTDIR\licenses"
  File /r "${PROGRAM_DIR}/licenses/*.*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "${SHORTCUT}" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0 \
                 SW_SHOWNORMAL "" "Keeps Vintrel up to date and starts it"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ; The program's own size; what the launcher downloads later is not counted.
  ${GetSize} "$INSTDIR" "/M=${PROGRAM} /S=0K /G=1" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function start_launcher
  ; Started like the shortcut starts it: in the install folder.
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\${PROGRAM}"'
FunctionEnd

; ---- Uninstaller ---------------------------------------------------------------

Var purge

Function un.onInit
  SetShellVarContext current
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${If} ${Errors}
    StrCpy $purge 0
  ${Else}
    StrCpy $purge 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.require_launcher_closed
  Delete "$INSTDIR\${PROGRAM}"
  RMDir /r "$INSTDIR\${APP_DIR}"
  ; The launcher's own updates are program files too.
  RMDir /r "$INSTDIR\launcher"
  RMDir /r "$INSTDIR\licenses"
  Delete "${SHORTCUT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  ; What the launcher made: the installed Vintrel, its downloads, the settings.
  ; They go only when the user says so; a silent uninstall keeps them unless
  ; /PURGE is given, so that a scripted reinstall finds Vintrel where it was.
  ${If} ${FileExists} "$INSTDIR\rundata\*.*"
  ${OrIf} ${FileExists} "$INSTDIR\ddata\*.*"
  ${OrIf} ${FileExists} "$INSTDIR\settings.ini"
    ${If} $purge = 0
    ${AndIfNot} ${Silent}
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
        "Also delete the installed Vintrel and the launcher's settings?$\r$\n$\r$\n$INSTDIR\rundata$\r$\n$INSTDIR\ddata$\r$\n$INSTDIR\settings.ini" \
        /SD IDNO IDNO keep
      StrCpy $purge 1
    ${EndIf}
    ${If} $purge = 1
      RMDir /r "$INSTDIR\rundata"
      RMDir /r "$INSTDIR\ddata"
      Delete "$INSTDIR\settings.ini"
    ${EndIf}
  ${EndIf}
  keep:

  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only when empty: a kept Vintrel, or files the user put there, stay.
  RMDir "$INSTDIR"
SectionEnd
