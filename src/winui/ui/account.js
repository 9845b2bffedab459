// The account and engine board.
window.VX = window.VX || {};
