// The page's state record and its refresh.
window.VX = window.VX || {};
