// Orthanc Explorer's instance page: a "Remove grid" button that asks
// quellmark to filter the instance now, and a link to its status page.
$('#instance').live('pagebeforecreate', function() {
  var button = $('<a>')
    .attr('id', 'quellmark-remove-grid')
    .attr('data-role', 'button')
    .attr('href', '#')
    .attr('data-icon', 'gear')
    .attr('data-theme', 'e')
    .text('Remove grid (quellmark)');
  var result = $('<p>').attr('id', 'quellmark-result');
  var page = $('<a>')
    .attr('data-role', 'button')
    .attr('href', '../quellmark/ui/')
    .attr('data-icon', 'info')
    .attr('rel', 'external')
    .text('quellmark status');
  button.insertBefore($('#instance-delete').parent().parent());
  result.insertBefore($('#instance-delete').parent().parent());
  page.insertBefore($('#instance-delete').parent().parent());
  button.click(function(e) {
    e.preventDefault();
    var uuid = $.mobile.pageData ? $.mobile.pageData.uuid : '';
    result.text('filtering ...');
    $.ajax({
      url: '../quellmark/instances/' + uuid,
      type: 'POST',
      data: '',
      dataType: 'json',
      success: function(answer) {
        result.text(answer.Status === 'NoGrid' ? 'no grid found; nothing stored'
                                               : 'stored ' + answer.ID + ' (' + answer.Status + ')');
      },
      error: function(xhr) {
        var reason = xhr.responseText;
        try { reason = JSON.parse(xhr.responseText).error; } catch (ignored) {}
        result.text('refused: ' + reason);
      }
    });
  });
});
