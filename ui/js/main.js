// Entry of the page: wires the frame and its pages, then runs start-up.
import { installPhotosPage } from './photos_page.js';
import { installSettingsPages } from './settings_page.js';
import { installShell } from './shell.js';
import { startDesktop } from './startup.js';
import { installStudio } from './studio.js';
import { installMenuCloser } from './widgets.js';

installShell();
installMenuCloser();
installSettingsPages();
installPhotosPage();
installStudio();
startDesktop();
