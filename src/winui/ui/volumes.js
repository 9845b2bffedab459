// The volumes board.
window.VX = window.VX || {};
