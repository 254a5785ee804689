@echo off
rem Vom Eintrag "LODAS-Dateien hier zusammenfassen" im Kontextmenue des
rem Explorers gestartet, im angeklickten Ordner als Arbeitsordner: startet
rem datev_lodas.exe neben diesem Skript, meldet "Fertig." (mit dem Hinweis
rem auf die Liste "Check before importing", wenn log.txt sie enthaelt) oder
rem "Fehler: siehe log.txt" und haelt das Fenster bis zu einem Tastendruck
rem offen.
rem
rem Started by the entry "LODAS-Dateien hier zusammenfassen" of Explorer's
rem context menu, with the clicked folder as the working folder: runs the
rem datev_lodas.exe beside this script there, tells the run's outcome by its
rem exit status ("if errorlevel", which Wine's cmd follows where "&&" and
rem "||" do not) and keeps the window open until a key is pressed (pause
rem reads standard input). Ends with the program's status, 0 or 1.
rem After a run that went well, log.txt is searched for the heading of the
rem list of what to check before importing; when the search itself fails
rem (errorlevel 2 and above), the clerk is sent to the list all the same.
rem find, not findstr, which Wine does not carry out. find is called by its
rem full path: a bare name would be looked for in the clicked folder first,
rem where files from elsewhere lie.
rem ASCII only: cmd reads this file in the console's code page.
setlocal EnableExtensions DisableDelayedExpansion
"%~dp0datev_lodas.exe"
if errorlevel 1 goto failed
"%SystemRoot%\System32\find.exe" "#### Check before importing:" log.txt >nul 2>nul
if errorlevel 2 goto check
if errorlevel 1 goto clean
:check
echo Fertig. Vor dem Import bitte die Liste "Check before importing" oben oder in log.txt lesen.
pause
exit /b 0

:clean
echo Fertig.
pause
exit /b 0

:failed
echo Fehler: siehe log.txt
pause
exit /b 1
