// Entry of the page: wires the frame and its pages, then runs start-up.
import { installDevicesPage } from './devices_page.js';
import { installSettingsPages } from './settings_page.js';
import { installShell } from './shell.js';
import { startDesktop } from './startup.js';
import { installMenuCloser } from './widgets.js';

installShell();
installMenuCloser();
installSettingsPages();
installDevicesPage();
startDesktop();
