// Entry of the page: wires the frame and its pages, then runs start-up.
import { installAccountCard } from './account_card.js';
import { installDevicesPage } from './devices_page.js';
import { installPeoplePage } from './people_page.js';
import { installSendPage } from './send_page.js';
import { installFileSearch } from './file_search.js';
import { installManagerPage } from './manager_page.js';
import { installSettingsPages } from './settings_page.js';
import { installShell } from './shell.js';
import { startDesktop } from './startup.js';
import { installTransfers } from './transfers.js';
import { installViewer } from './viewer.js';
import { installWelcome } from './welcome.js';
import { installMenuCloser } from './widgets.js';

installShell();
installMenuCloser();
installSettingsPages();
installDevicesPage();
installAccountCard();
installPeoplePage();
installWelcome();
installTransfers();
installSendPage();
installViewer();
installManagerPage();
installFileSearch();
startDesktop();
