// Page-wide variables shared by every page of the frame.
export const state = {
  curPage: 'contacts', // id of the page on show
  downloadDir: '', // the receive folder as last read from default_download_dir or chosen in Settings
  currentShare: null, // the running ticket share of the Advanced transfer page
  txItems: new Map(), // rows of the live transfers list, by key
  capturing: null, // id of the keyboard action being rebound, or null
};
