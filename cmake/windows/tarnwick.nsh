; Tarnwick's additions to the CPack NSIS installer (cmake/install-windows.cmake).

; Refuses to go on while Tarnwick runs from the installation folder: the
; running program holds quenmira.db open with sharing denied, and Windows
; does not let a running program's file be opened for writing. In a silent
; run the answer is "cancel": the installer or uninstaller ends with exit
; code 2 and changes nothing.
!macro TarnwickRefuseWhileRunning ID
  tarnwick_check_${ID}:
  ClearErrors
  IfFileExists "$INSTDIR\quenmira.db" 0 tarnwick_database_free_${ID}
  FileOpen $R9 "$INSTDIR\quenmira.db" r
  IfErrors tarnwick_running_${ID}
  FileClose $R9
  tarnwick_database_free_${ID}:
  ClearErrors
  IfFileExists "$INSTDIR\tarnwick.exe" 0 tarnwick_free_${ID}
  FileOpen $R9 "$INSTDIR\tarnwick.exe" a
  IfErrors tarnwick_running_${ID}
  FileClose $R9
  Goto tarnwick_free_${ID}
  tarnwick_running_${ID}:
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
    "Tarnwick 正在运行。请先退出 Tarnwick（右键单击通知区域的图标，或关闭主窗口），然后点“重试”。$\n$\nTarnwick is running. Close it first, then choose Retry." \
    /SD IDCANCEL IDRETRY tarnwick_check_${ID}
  SetErrorLevel 2
  Quit
  tarnwick_free_${ID}:
!macroend

; Removes the start-with-Windows entries: the logon task and a Run value
; of the same name (64-bit view).
!macro TarnwickRemoveAutostart
  nsExec::Exec '"$SYSDIR\schtasks.exe" /Delete /TN "Tarnwick" /F'
  Pop $R9
  SetRegView 64
  DeleteRegValue HKLM "Software\Microsoft\Windows\CurrentVersion\Run" "Tarnwick"
  SetRegView lastused
!macroend
