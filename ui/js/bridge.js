// The page's only way to the program: the object the desktop shell injects before any page
// script runs. Commands reject with the bare message text. Without the shell (a page opened
// outside the application) every call rejects and nothing else breaks.
const shell = globalThis.brindlecove ?? null;

const NO_SHELL = 'the Brindlecove desktop shell is not available';

// Calls a named command with one object of camelCase arguments; resolves with its JSON result.
export function invoke(name, args = {}) {
  if (!shell) return Promise.reject(NO_SHELL);
  return shell.invoke(name, args);
}

// Subscribes to an application event; the handler gets {event, payload}.
export function listen(event, handler) {
  if (!shell) return Promise.reject(NO_SHELL);
  return shell.listen(event, handler);
}

// The application's version text.
export function appVersion() {
  if (!shell) return Promise.reject(NO_SHELL);
  return Promise.resolve(shell.version());
}

// The address under which the page may load a local file, or the path itself when the shell
// offers no conversion.
export function fileSrc(path) {
  return shell && typeof shell.convertFileSrc === 'function' ? shell.convertFileSrc(path) : path;
}
