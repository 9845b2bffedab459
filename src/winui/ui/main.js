// The window shell, sign-in and start of the page.
window.VX = window.VX || {};
