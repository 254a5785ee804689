@echo off
rem Entfernt den Eintrag "LODAS-Dateien hier zusammenfassen" aus dem
rem Kontextmenue des Explorers fuer den angemeldeten Benutzer.
rem
rem Removes the entry "LODAS-Dateien hier zusammenfassen" that
rem Kontextmenue_einrichten.cmd set up: its key with everything below it.
rem ASCII only: cmd reads this file in the console's code page.
setlocal EnableExtensions DisableDelayedExpansion
set "key=HKCU\Software\Classes\Directory\Background\shell\datev_lodas"
set "reg=%SystemRoot%\System32\reg.exe"
"%reg%" query "%key%" >nul 2>&1
if errorlevel 1 goto absent
"%reg%" delete "%key%" /f >nul
if errorlevel 1 goto failed
echo Entfernt: der Eintrag "LODAS-Dateien hier zusammenfassen".
pause
exit /b 0

:absent
echo Der Eintrag "LODAS-Dateien hier zusammenfassen" ist nicht eingerichtet;
echo es gibt nichts zu entfernen.
pause
exit /b 0

:failed
echo Fehler: Der Eintrag konnte nicht entfernt werden.
pause
exit /b 1
