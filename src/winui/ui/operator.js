// The operator section.
window.VX = window.VX || {};
