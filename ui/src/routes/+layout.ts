// Single-page app: every screen is built in the web view.
export const ssr = false;
export const prerender = false;
