// Entry of the page: wires the frame and its pages, then runs start-up.
import { installDevicesPage } from './devices_page.js';
import { installSendPage } from './send_page.js';
import { installSettingsPages } from './settings_page.js';
import { installShell } from './shell.js';
import { startDesktop } from './startup.js';
import { installTransfers } from './transfers.js';
import { installViewer } from './viewer.js';
import { installMenuCloser } from './widgets.js';

installShell();
installMenuCloser();
installSettingsPages();
installDevicesPage();
installTransfers();
installSendPage();
installViewer();
startDesktop();
