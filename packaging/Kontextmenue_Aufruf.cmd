@echo off
rem Vom Eintrag "LODAS-Dateien hier zusammenfassen" im Kontextmenue des
rem Explorers gestartet, im angeklickten Ordner als Arbeitsordner: startet
rem datev_lodas.exe neben diesem Skript, meldet "Fertig." oder "Fehler: siehe
rem log.txt" und haelt das Fenster bis zu einem Tastendruck offen.
rem
rem Started by the entry "LODAS-Dateien hier zusammenfassen" of Explorer's
rem context menu, with the clicked folder as the working folder: runs the
rem datev_lodas.exe beside this script there, tells the run's outcome by its
rem exit status ("if errorlevel", which Wine's cmd follows where "&&" and
rem "||" do not) and keeps the window open until a key is pressed (pause
rem reads standard input). Ends with the program's status, 0 or 1.
rem ASCII only: cmd reads this file in the console's code page.
setlocal EnableExtensions DisableDelayedExpansion
"%~dp0datev_lodas.exe"
if errorlevel 1 goto failed
echo Fertig.
pause
exit /b 0

:failed
echo Fehler: siehe log.txt
pause
exit /b 1
