// The hubs board and its wizards.
window.VX = window.VX || {};
