// The app window's entry in the desktop's tray: an indicator from
// ayatana-appindicator (else the older appindicator), opened at run time,
// with Show, Minimise and Exit. Called once by ShellMain outside browser
// mode, on the GTK main thread; without either library the shell runs on
// without a tray.
#pragma once

void SetupTray();
