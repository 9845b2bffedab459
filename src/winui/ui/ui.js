// Drawing helpers, toasts, controls and the page's dialogs.
window.VX = window.VX || {};
