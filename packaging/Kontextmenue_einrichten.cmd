@echo off
rem Richtet im Kontextmenue des Explorers den Eintrag "LODAS-Dateien hier
rem zusammenfassen" ein (Rechtsklick auf eine freie Stelle in einem Ordner),
rem nur fuer den angemeldeten Benutzer und ohne Administratorrechte. Der
rem Eintrag startet Kontextmenue_Aufruf.cmd neben diesem Skript; erneut
rem ausgefuehrt, zeigt er auf den jetzigen Ort dieses Ordners.
rem
rem Sets up the entry "LODAS-Dateien hier zusammenfassen" in Explorer's
rem context menu of a folder's background, for the current user only
rem (HKCU, no administrator rights). The entry's command holds one path, the
rem folder of this script, taken from %~dp0; Explorer starts it with the
rem clicked folder as the working folder, so the folder never appears on a
rem command line. docs/windows-explorer.md explains the quoting.
rem
rem ASCII only: cmd reads this file in the console's code page. Umlauts in
rem the paths come from %~dp0 and reach reg.exe as UTF-16.
setlocal EnableExtensions DisableDelayedExpansion
set "key=HKCU\Software\Classes\Directory\Background\shell\datev_lodas"
set "reg=%SystemRoot%\System32\reg.exe"
set "here=%~dp0"
if not exist "%here%datev_lodas.exe" goto missing
if not exist "%here%Kontextmenue_Aufruf.cmd" goto missing

rem A "%" in the path would be taken for a placeholder by Explorer and for a
rem variable by cmd when the entry runs. CALL expands the line once more,
rem which changes the path exactly when it holds a "%"; carets, which CALL
rem doubles, are left out of the comparison.
set "plain=%here:^=%"
call set "probe=%plain%"
if not "%probe%"=="%plain%" goto percent

"%reg%" delete "%key%" /f >nul 2>&1
"%reg%" add "%key%" /ve /t REG_SZ /d "LODAS-Dateien hier zusammenfassen" /f >nul
if errorlevel 1 goto failed
"%reg%" add "%key%\command" /ve /t REG_SZ /d "\"%SystemRoot%\System32\cmd.exe\" /d /v:off /s /c \"\"%here%Kontextmenue_Aufruf.cmd\"\"" /f >nul
if errorlevel 1 goto failed
echo Eingerichtet: der Eintrag "LODAS-Dateien hier zusammenfassen".
echo Im Explorer mit der rechten Maustaste auf eine freie Stelle in einem
echo Ordner klicken (unter Windows 11 dann "Weitere Optionen anzeigen") und
echo den Eintrag waehlen: er startet
echo   "%here%datev_lodas.exe"
echo in diesem Ordner. Das Fenster bleibt nach dem Lauf offen.
echo Wird der Programmordner verschoben, dieses Skript dort erneut starten.
pause
exit /b 0

:missing
echo Fehler: datev_lodas.exe und Kontextmenue_Aufruf.cmd muessen neben
echo diesem Skript liegen, in "%here%".
echo Es wurde nichts eingerichtet.
pause
exit /b 1

:percent
echo Fehler: Der Pfad "%here%" enthaelt ein Prozentzeichen.
echo Bitte datev_lodas in einen Ordner ohne "%%" legen und dieses Skript dort
echo erneut starten. Es wurde nichts eingerichtet.
pause
exit /b 1

:failed
"%reg%" delete "%key%" /f >nul 2>&1
echo Fehler: Der Eintrag konnte nicht in die Registrierung geschrieben werden.
pause
exit /b 1
