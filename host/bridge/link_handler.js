// Opens external links (target "_blank", or Ctrl/Shift held) with the
// desktop's default handler instead of inside the window.
(() => {
  'use strict';
  const SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!anchor || !anchor.getAttribute('href')) return;
    if (anchor.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(anchor.href);
    } catch {
      return;
    }
    if (!SCHEMES.includes(url.protocol)) return;
    event.preventDefault();
    window.__HOST_INTERNALS__.invoke('plugin:opener|open_url', { url: url.href }).catch((e) => {
      console.warn(`[host bridge] ${e}`);
    });
  });
})();
