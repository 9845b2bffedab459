// The Driftglass board.
window.VX = window.VX || {};
